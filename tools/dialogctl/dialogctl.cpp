// Stands in for the user at the system dialog service beside a running daemon: prints each
// dialog it is shown, one line each, and answers prompts from standard input ("ID 1 TEXT" presses
// the default button with TEXT typed, "ID 2" the other button); alerts without a text field are
// answered at once with their default button, unless they stay until withdrawn (a code to read:
// "ID 1" dismisses it); with --hold every dialog waits for its answer by id. A dialog its
// presenter withdrew is reported as "closed ID". What is typed is not printed. Presenters take
// answers only from a program registered with the dialog service's signing identifier
// (scripts/run registers this one).
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/cli/CommandLine.h"
#include "platform/dialogs/Dialogs.h"

namespace {
std::mutex lock;
std::map<int, platform::tavel::ReplyBlock> waiting;
int shown = 0;
bool holdAll = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "dialogctl", std::string("usage: dialogctl [--hold]\n"
                                 "  Serves ") +
                         platform::dialogs::kServiceName +
                         ": prints each dialog it is shown, one line each, and answers prompts from\n"
                         "  standard input (\"ID 1 TEXT\": the default button with TEXT typed; \"ID 2\": the other\n"
                         "  button); alerts without a text field are answered at once with their default button,\n"
                         "  but those shown until withdrawn wait (\"ID 1\"); \"closed ID\" says a dialog was withdrawn.\n"
                         "  --hold  every dialog waits for its answer (\"ID 1\" or \"ID 2\").\n"
                         "Exit status: 0 at the end of the input, 1 the service cannot be served, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {{"--hold"}}, args)) return *end;
    holdAll = args.has("--hold");
    std::string error;
    auto listener = platform::tavel::ObjectListener::createServiceListener(platform::dialogs::kServiceName, &error);
    if (!listener) {
        std::fprintf(stderr, "dialogctl: cannot serve %s: %s\n", platform::dialogs::kServiceName, error.c_str());
        return 1;
    }
    listener->setDelegate([](platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& c) {
        c->setExportedInterface(platform::dialogs::serviceInterface());
        auto table = std::make_shared<platform::tavel::MethodTable>();
        // The dialogs of this connection: its presenter closing it withdraws those not answered.
        auto mine = std::make_shared<std::vector<int>>();
        table->on(platform::dialogs::kPresentSelector, [mine](platform::tavel::Arguments a, platform::tavel::ReplyBlock reply) {
            auto d = platform::dialogs::Dialog::fromValue(a[0]).value_or(platform::dialogs::Dialog{});
            std::lock_guard<std::mutex> guard(lock);
            int id = ++shown;
            mine->push_back(id);
            std::string line = "dialog " + std::to_string(id) + ": " + d.header + " | " + d.message;
            for (const auto& f : d.textFields) line += " | field: " + f.title + (f.secure ? " (secure)" : "");
            if (holdAll) {
                line += " | buttons: " + d.defaultButton;
                if (d.alternateButton) line += ", " + *d.alternateButton;
                say(line + " | answer with: " + std::to_string(id) + " 1" + (d.textFields.empty() ? "" : " TEXT") +
                    ", or " + std::to_string(id) + " 2");
                waiting[id] = std::move(reply);
                return;
            }
            if (d.textFields.empty() && d.staysUntilWithdrawn) {
                say(line + " | shown until withdrawn, or dismiss with: " + std::to_string(id) + " 1");
                waiting[id] = std::move(reply);
                return;
            }
            if (d.textFields.empty()) {
                say(line + " | answered: " + d.defaultButton);
                platform::dialogs::Response r;
                r.button = platform::dialogs::kButtonDefault;
                if (reply) reply({r.toValue()});
                return;
            }
            say(line + " | answer with: " + std::to_string(id) + " 1 TEXT, or " + std::to_string(id) + " 2");
            waiting[id] = std::move(reply);
        });
        c->setExportedObject(table);
        c->setInvalidationHandler([mine] {
            std::lock_guard<std::mutex> guard(lock);
            for (int id : *mine)
                if (waiting.erase(id)) say("closed " + std::to_string(id));
        });
        c->resume();
        return true;
    });
    listener->resume();
    say("ready");
    std::string input;
    while (std::getline(std::cin, input)) {
        std::istringstream in(input);
        int id = 0;
        platform::dialogs::Response r;
        in >> id >> r.button;
        std::string text;
        std::getline(in >> std::ws, text);
        if (!text.empty()) r.texts.push_back(text);
        platform::tavel::ReplyBlock reply;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = waiting.find(id);
            if (it == waiting.end()) {
                say("no dialog " + std::to_string(id) + " waits for an answer");
                continue;
            }
            reply = std::move(it->second);
            waiting.erase(it);
        }
        if (reply) reply({r.toValue()});
        say("answered " + std::to_string(id));
    }
    return 0;
}
