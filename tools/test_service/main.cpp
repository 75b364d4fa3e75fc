// velnor-test-service: the local stand-in for the drive service on loopback.
//   velnor-test-service [--port N] [--host ADDR] [--email E] [--password P] [--empty]
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/test_service/test_service.h"

namespace {

// Fills a fresh service with a small tree: a root folder holding a text file and a subfolder, a
// second root folder, and a root file. The empty parent uid "" puts an item at the root.
void seed(velnor::test_service::TestService& service) {
    auto documents = service.add_folder("", "Documenti");
    service.add_file(documents, "benvenuto.txt", "Benvenuto in Velnor Drive.\n", "text/plain");
    service.add_folder(documents, "Progetti");
    service.add_folder("", "Foto");
    service.add_file("", "note.md", "# Note\n", "text/markdown");
}

}  // namespace

int main(int argc, char** argv) {
    velnor::test_service::Options options;
    options.port = 8787;
    bool empty = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as this flag's value and moves i past it. A flag given last,
        // with no value after it, ends the process with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // atoi gives 0 for text that is not a number, and a port of 0 makes start bind any free
        // port.
        if (arg == "--port") options.port = std::atoi(value().c_str());
        else if (arg == "--host") options.host = value();
        else if (arg == "--email") options.account.email = value();
        else if (arg == "--password") options.account.password = value();
        else if (arg == "--empty") empty = true;
        else {
            std::cerr << "usage: velnor-test-service [--port N] [--host ADDR] [--email E] "
                         "[--password P] [--empty]\n";
            return 2;
        }
    }

    // Block the signals before any thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    velnor::test_service::TestService service(options);
    // Seeding runs before start, so the tree is already there when the first request is served.
    if (!empty) seed(service);
    if (auto started = service.start(); !started) {
        std::cerr << started.error() << "\n";
        return 1;
    }
    std::cout << "Velnor test service on " << service.base_url() << "\n"
              << "account: " << options.account.email << " / " << options.account.password << "\n"
              << std::flush;

    int received = 0;
    // Blocks the main thread until SIGINT or SIGTERM is pending. Which one arrived does not
    // matter, so received is not read.
    sigwait(&signals, &received);
    // Returns once the accept loop's thread has been joined. The process then exits with status 0.
    service.stop();
    return 0;
}
