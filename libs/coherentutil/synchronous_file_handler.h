// Serves the page through the engine's virtual file system (URLs "coui://ui/<path>" read the
// virtual path "/ui/<path>"), and two boot documents built by joining the script and style
// files that "/ui/boot.json" lists: "/ui/alpha/shared/js/boot.js" and
// "/ui/alpha/shared/css/boot.css". Only paths below "/ui/" are served; a query or fragment is
// cut and percent escapes are decoded first. Writing is refused.
//
// Not for two threads at once: serving a boot document may rebuild both.
#pragma once

#include <string>
#include <vector>

#include "coherentui.h"
#include "qo/counted.h"
#include "qo/stringrange.h"
#include "tesk/filesystem.h"

class SynchronousFileHandler : public Coherent::UI::FileHandler {
public:
    // Borrows the file system, which must outlive the handler. The boot documents start empty.
    explicit SynchronousFileHandler(qo::RefNoCount<tesk::Filesystem> filesystem);
    ~SynchronousFileHandler() override = default;

    void ReadFile(const wchar_t* url, Coherent::UI::ResourceResponse* response) override;
    void WriteFile(const wchar_t* url, Coherent::UI::ResourceData* data) override;

    // Rebuilds both boot documents from "/ui/boot.json"; failures are logged and keep what was
    // joined before them.
    void createBootFiles();

    const std::vector<char>& bootScript() const { return mBootScript; }
    const std::vector<char>& bootStyleSheet() const { return mBootStyleSheet; }

private:
    void serveBoot(std::vector<char>& document, const char* path, Coherent::UI::ResourceResponse* response);

    qo::RefNoCount<tesk::Filesystem> mFilesystem;
    std::vector<char> mBootScript;
    std::vector<char> mBootStyleSheet;
};
