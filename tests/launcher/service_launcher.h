// A launcher against the development service on loopback, signed in as "player" and with the
// stream list fetched: the service's one stream "stable" has build "100" of the given files.
// The launcher goes before the service's threads, and they before the temporary folders.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"

namespace launchertest {

// The service with build "100" of `files` (path below the build -> bytes).
class OneBuildService {
public:
    explicit OneBuildService(std::initializer_list<std::pair<const std::string, std::string>> files) {
        for (const auto& [path, bytes] : files) dir.write("builds/v1/" + path, bytes);
        dir.write("service.json", R"({"titleId": 7, "accounts": [{"name": "player", "password": "pw"}],
            "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "builds/v1"}]}]})");
        service = std::make_unique<devservice::Service>(devservice::Config::load(dir / "service.json"));
    }
    devservice::Service& operator*() { return *service; }
    devservice::Service* operator->() { return service.get(); }

    TempDir dir;
    std::unique_ptr<devservice::Service> service;
};

// The launcher signed in to `service`, with its arguments; `beforeStart` runs once the harness
// (and its folders) exist, before the launcher is made.
class SignedInLauncher {
public:
    SignedInLauncher(devservice::Service& service, std::vector<std::string> args = {},
                     const std::function<void(LauncherHarness&)>& beforeStart = nullptr)
        : harness(withService(service, std::move(args))) {
        harness.dir.write("ui/cacert.pem", readAll(devservice::Service::caFile()));
        if (beforeStart) beforeStart(harness);
        harness.start();
        EXPECT_TRUE(run("login", {std::string("player"), std::string("pw")}).first);
        EXPECT_TRUE(run("listStreams").first);
    }
    ~SignedInLauncher() { harness.gui.reset(); }

    std::pair<bool, std::string> run(const std::string& name, std::vector<Value> args = {}) {
        return harness.runOperation(name, std::move(args));
    }
    // The page's update of "stable", naming the build it knows installed ("" for a Verify).
    std::pair<bool, std::string> update(const std::string& installed) {
        return run("checkManifest", {std::string("stable"), installed});
    }
    std::string log() const { return readAll(harness.gui->logPath()); }

    LauncherHarness harness;

private:
    static std::vector<std::string> withService(devservice::Service& service, std::vector<std::string> args) {
        args.insert(args.begin(), {"--service-url", service.serviceUrl()});
        return args;
    }
};

} // namespace launchertest
