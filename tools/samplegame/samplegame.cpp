// The sample game that the development service's sample streams publish: it records each start
// in "runs.txt" in its game folder (the build it came from and its arguments, with the session
// ticket's value left out) and says so on standard output. The launcher finds it at
// "<game folder>/Vorn.app", which it runs as "Vorn.app/Contents/MacOS/Vorn".
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The game folder: three levels above the program (Vorn.app/Contents/MacOS/Vorn).
fs::path gameFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return self.parent_path().parent_path().parent_path().parent_path();
}

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string describeArgument(const std::string& arg) {
    static const std::string kTicket = "--ticket=";
    if (arg.compare(0, kTicket.size(), kTicket) == 0) return kTicket + (arg.size() > kTicket.size() ? "(given)" : "");
    return arg;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path folder = gameFolder();
    std::string build = firstLine(folder / "data" / "build.txt");
    if (build.empty()) build = "unknown";

    std::ostringstream line;
    line << "started build=" << build << " pid=" << getpid() << " time=" << std::time(nullptr) << " args=";
    for (int i = 1; i < argc; ++i) line << (i > 1 ? " " : "") << describeArgument(argv[i]);

    std::ofstream runs(folder / "runs.txt", std::ios::app);
    runs << line.str() << "\n";
    runs.close();
    if (!runs) {
        std::fprintf(stderr, "Vorn sample game: cannot write %s\n", (folder / "runs.txt").c_str());
        return 1;
    }
    std::cout << "Vorn sample game, build " << build << ": " << line.str() << std::endl;
    return 0;
}
