// The file and log handlers the UI library's tests give the library: files from a map, log
// lines kept in order.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "coherentui.h"

namespace uitest {

inline std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += char(*w);  // the tests' URLs are ASCII
    return s;
}

struct Files : Coherent::UI::FileHandler {
    std::map<std::string, std::string> files;
    std::vector<std::string> asked;
    void ReadFile(const wchar_t* url, Coherent::UI::ResourceResponse* response) override {
        asked.push_back(narrow(url));
        auto it = files.find(narrow(url));
        if (it == files.end()) return response->SignalFailure();
        void* buf = response->GetBuffer(it->second.size());
        if (!it->second.empty()) std::memcpy(buf, it->second.data(), it->second.size());
        response->SignalSuccess();
    }
    void WriteFile(const wchar_t*, Coherent::UI::ResourceData* data) override { data->SignalFailure(); }
};

struct Log : Coherent::Logging::ILogHandler {
    std::vector<std::string> lines;
    void WriteLog(Coherent::Logging::Severity, const char* message, size_t length) override {
        lines.emplace_back(message, length);
    }
    void Assert(const char*) override {}
    bool contains(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

} // namespace uitest
