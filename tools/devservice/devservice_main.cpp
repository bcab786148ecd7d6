// Runs the development service until it is interrupted:
//   devservice --config <file> [--info <file>] [--ca <file>] [--switches <json object>]
// --switches replaces the configuration's switches it names (e.g. {"slowDownloadMs": 100}).
// It prints one line of JSON with the host roots and the CA file (also written to --info), and
// copies the CA file to --ca so that a launcher started later can trust the hosts.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <pthread.h>

#include "tools/devservice/devservice.h"

namespace {

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s --config <file> [--info <file>] [--ca <file>] [--switches <json object>]\n", self);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string configPath, infoPath, caPath, switches;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage(argv[0]);
        if (arg == "--config") configPath = argv[++i];
        else if (arg == "--info") infoPath = argv[++i];
        else if (arg == "--ca") caPath = argv[++i];
        else if (arg == "--switches") switches = argv[++i];
        else return usage(argv[0]);
    }
    if (configPath.empty()) return usage(argv[0]);
    // Blocked before the service starts its threads, which inherit the mask: a stop signal stays
    // pending until the wait below takes it, whichever thread it went to and whenever it came.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        devservice::Config config = devservice::Config::load(configPath);
        if (!switches.empty()) {
            std::istringstream in(switches);
            config.switches = devservice::Switches::fromJson(qo::Json::readFrom(in), config.switches);
        }
        devservice::Service service(std::move(config));
        qo::Json info = service.describe();
        if (!caPath.empty()) {
            std::filesystem::copy_file(devservice::Service::caFile(), caPath,
                                       std::filesystem::copy_options::overwrite_existing);
            info.set("caFile", qo::Json::makeString(std::filesystem::absolute(caPath).string()));
        }
        std::ostringstream line;
        info.writeTo(line);
        if (!infoPath.empty()) {
            const std::string temp = infoPath + ".part";
            {
                std::ofstream out(temp, std::ios::binary | std::ios::trunc);
                out << line.str() << "\n";
                if (!out) throw std::runtime_error("cannot write " + temp);
            }
            std::filesystem::rename(temp, infoPath);  // readers never see half a file
        }
        std::cout << line.str() << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devservice: %s\n", e.what());
        return 1;
    }
}
