// A shared object that is no plug-in: it exports no entry point.
extern "C" int movaraTestNotAPlugin() {
    return 0;
}
