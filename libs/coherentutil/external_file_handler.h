// Serves the page's files (URLs "coui://ui/<path>") from a native folder: the bundle's ui
// folder, or the folder named by "--uiurl". Only files inside that folder are served: a query
// or fragment is cut, percent escapes are decoded, and a path that would leave the folder
// ("..", absolute, empty segments) fails like a missing file. Writing is refused.
#pragma once

#include <string>

#include "coherentui.h"
#include "qo/stringrange.h"

class ExternalFileHandler : public Coherent::UI::FileHandler {
public:
    // The root: the value of "--uiurl" when given, else the resource folder's "ui".
    ExternalFileHandler();
    explicit ExternalFileHandler(std::string root);
    ~ExternalFileHandler() override = default;

    // Answers once, with success or failure, before returning.
    void ReadFile(const wchar_t* url, Coherent::UI::ResourceResponse* response) override;
    void WriteFile(const wchar_t* url, Coherent::UI::ResourceData* data) override;

    const std::string& root() const { return mRoot; }
    // The native path a URL names, or "" when it names nothing inside the root.
    std::string pathFor(qo::StringRange url) const;

private:
    std::string mRoot;
};
