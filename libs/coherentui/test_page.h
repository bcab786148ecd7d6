// The in-process page backend: no HTML runs; a test is the page. It calls bound functions with
// typed arguments and gets their return values, receives the events raised in the page, asks the
// file handler for files and draws frames into the view's surface. Its calls may come from any
// thread: they are carried out during the library's next Update, on the library's thread, and
// the blocking forms wait for that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "page.h"

namespace Coherent::UI::backend {

struct PageEvent {
    std::string name;
    std::vector<Value> args;
};

struct FetchResult {
    bool ok = false;
    std::string bytes;
};

class TestPage : public Page {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWait{10000};

    // Runs work on the library's thread during its next Update.
    std::future<void> post(std::function<void(PageHost&)> work);
    std::future<CallResult> callAsync(const std::string& name, std::vector<Value> args);
    // Blocks until an Update has carried the call out (or the wait ran out: not bound, no result).
    CallResult call(const std::string& name, std::vector<Value> args, std::chrono::milliseconds wait = kWait);
    FetchResult fetch(const std::string& url, std::chrono::milliseconds wait = kWait);
    // Paints a frame into the surface (width, height, rows of width x 4 bytes) and completes it.
    // False when there is no surface yet.
    bool draw(std::function<void(uint8_t* pixels, unsigned width, unsigned height)> paint,
              std::chrono::milliseconds wait = kWait);
    void reload();

    // What reached the page.
    std::vector<PageEvent> events() const;
    std::vector<PageEvent> eventsNamed(const std::string& name) const;
    // Waits until count events of that name have arrived; false when the wait ran out.
    bool waitForEvents(const std::string& name, size_t count, std::chrono::milliseconds wait = kWait) const;
    std::vector<KeyEventData> keys() const;
    std::vector<MouseEventData> mice() const;
    std::string url() const;
    std::string script() const;
    int loads() const;
    unsigned width() const;
    unsigned height() const;
    // As the application gave them, recorded at the last load.
    ViewInfo viewInfo() const;
    SystemInfo systemInfo() const;

    // Page
    void load(PageHost& host, const std::string& url, const std::string& script) override;
    void scriptEvent(const std::string& name, const std::vector<Value>& args) override;
    void keyEvent(const KeyEventData& event) override;
    void mouseEvent(const MouseEventData& event) override;
    void resized(unsigned width, unsigned height) override;
    void advance(PageHost& host) override;
    void unload() override;

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::deque<std::function<void(PageHost&)>> mWork;
    std::vector<PageEvent> mEvents;
    std::vector<KeyEventData> mKeys;
    std::vector<MouseEventData> mMice;
    std::string mUrl, mScript;
    int mLoads = 0;
    unsigned mWidth = 0, mHeight = 0;
    ViewInfo mViewInfo;
    SystemInfo mSystemInfo;
};

// Makes test pages for new views and keeps them for the test to reach.
class TestPages {
public:
    // Installs itself as the library's page factory.
    static std::shared_ptr<TestPages> install();
    std::shared_ptr<TestPage> last() const;
    // Waits until a page exists (views are created during an Update).
    std::shared_ptr<TestPage> waitForPage(std::chrono::milliseconds wait = TestPage::kWait) const;

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::shared_ptr<TestPage>> mPages;
};

} // namespace Coherent::UI::backend
