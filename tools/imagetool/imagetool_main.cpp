// Attaches a launcher image at a mount folder, the way the launcher asks its platform's disk
// image tool to:  imagetool attach <image> -mountpoint <folder>
// The folder is emptied first and then holds the image's tree. Exit status 0 on success.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/imagetool/launcher_image.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "attach" || std::string(argv[3]) != "-mountpoint") {
        std::fprintf(stderr, "usage: %s attach <image> -mountpoint <folder>\n", argv[0]);
        return 2;
    }
    const std::string imagePath = argv[2];
    const std::string mountPoint = argv[4];
    try {
        std::ifstream in(imagePath, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open image " + imagePath);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Checked whole before the mount folder is touched.
        const auto items = launcherimage::unpack(bytes.str());
        namespace fs = std::filesystem;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(mountPoint))) throw std::runtime_error("mount point is a link: " + mountPoint);
        if (fs::exists(mountPoint)) {
            for (const auto& entry : fs::directory_iterator(mountPoint)) fs::remove_all(entry.path());
        }
        launcherimage::writeItems(items, mountPoint);
        std::printf("/dev/vornimg\t\t%s\n", mountPoint.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imagetool: attach failed: %s\n", e.what());
        return 1;
    }
}
