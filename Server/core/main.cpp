#include "Server/core/TethradMain.h"

int main(int argc, char** argv) {
    return tethradMain(argc, argv);
}
