// LauncherGUI: starting the game. A program that cannot be executed is an error result; the
// launcher only quits once the game really started.
#include <string>
#include <vector>

#include "launcher/launcher_gui.h"
#include "qo/cmd_line.h"
#include "qo/die.h"
#include "qo/log.h"
#include "update/platform.h"

bool LauncherGUI::startGame(Operation& op, const std::string& executable, const std::vector<std::string>& args) {
    if (!update::runProcess(executable, args)) {
        std::string text = qo::getLastErrorMessage();
        if (text.empty()) text = "Could not start " + executable;
        QO_LOG_ERROR << text;
        publish(op, false, jMsg(text));
        return false;
    }
    publish(op, true, "launched!");
    requestExit();
    return true;
}

void LauncherGUI::launchOfflineWorker(Operation& op, const std::string& extraArgs) {
    const std::string executable = getOfflineExe();
    QO_LOG_INFO << "Launch Offline: " << executable;
    std::vector<std::string> args;
    if (!extraArgs.empty()) args = qo::cmd_line::parseCmdLine(extraArgs);
    startGame(op, executable, args);
}
