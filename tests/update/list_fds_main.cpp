// Test helper: writes the numbers of the descriptors it was started with, one a line with the
// file each names, into the file named by its last argument (written whole, then renamed).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 3;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        out += std::to_string(fd) + " " + target + "\n";
    }
    closedir(dir);
    const std::string record = argv[argc - 1];
    const std::string part = record + ".part";
    FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return 4;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    return std::rename(part.c_str(), record.c_str()) == 0 ? 0 : 5;
}
