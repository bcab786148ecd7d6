/*
 * Passes work between a test's threads and the library's, with the test acting as the page. Work
 * from the test goes into mWork with a future; advance() takes the queue during an Update and runs
 * it against the PageHost, which makes the futures ready. In the other direction, load,
 * scriptEvent and the input methods record what arrived, and the getters return copies. mMutex
 * guards both the queue and the records. The blocking forms need another thread to call Update: on
 * the library's own thread they would only run out their wait.
 */
#include "test_page.h"

namespace Coherent::UI::backend {

// The promise sits in a shared_ptr because std::function needs a copyable callable and a promise
// can only be moved. The future turns ready after work has returned, so a waiter sees what work
// wrote.
std::future<void> TestPage::post(std::function<void(PageHost&)> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::lock_guard<std::mutex> lock(mMutex);
    mWork.push_back([work = std::move(work), done](PageHost& host) {
        work(host);
        done->set_value();
    });
    return f;
}

std::future<CallResult> TestPage::callAsync(const std::string& name, std::vector<Value> args) {
    auto result = std::make_shared<std::promise<CallResult>>();
    std::future<CallResult> f = result->get_future();
    std::lock_guard<std::mutex> lock(mMutex);
    mWork.push_back([name, args = std::move(args), result](PageHost& host) { result->set_value(host.call(name, args)); });
    return f;
}

// On a timeout the call stays queued and may still run in a later Update; only its result is lost.
CallResult TestPage::call(const std::string& name, std::vector<Value> args, std::chrono::milliseconds wait) {
    std::future<CallResult> f = callAsync(name, std::move(args));
    if (f.wait_for(wait) != std::future_status::ready) return CallResult{};
    try {
        return f.get();
    } catch (const std::future_error&) {  // the page went away before the call ran
        return CallResult{};
    }
}

FetchResult TestPage::fetch(const std::string& url, std::chrono::milliseconds wait) {
    auto result = std::make_shared<FetchResult>();
    std::future<void> f = post([url, result](PageHost& host) { result->ok = host.readFile(url, result->bytes); });
    // After a timeout the queued work may still write to *result on the library's thread, so a
    // fresh FetchResult goes back instead. If unload() drops the work, the future is ready too and
    // ok is still false.
    if (f.wait_for(wait) != std::future_status::ready) return FetchResult{};
    return *result;
}

// paint runs on the library's thread, possibly after a timeout here, so whatever it captures by
// reference must outlive the queued work and not just this call.
bool TestPage::draw(std::function<void(uint8_t*, unsigned, unsigned)> paint, std::chrono::milliseconds wait) {
    auto drawn = std::make_shared<bool>(false);
    std::future<void> f = post([paint = std::move(paint), drawn](PageHost& host) {
        unsigned w = 0, h = 0;
        uint8_t* pixels = host.surface(w, h);
        if (!pixels) return;
        paint(pixels, w, h);
        host.frameComplete();
        *drawn = true;
    });
    if (f.wait_for(wait) != std::future_status::ready) return false;
    return *drawn;
}

void TestPage::reload() {
    post([](PageHost& host) { host.reload(); });
}

std::vector<PageEvent> TestPage::events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

std::vector<PageEvent> TestPage::eventsNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<PageEvent> out;
    for (const PageEvent& e : mEvents)
        if (e.name == name) out.push_back(e);
    return out;
}

bool TestPage::waitForEvents(const std::string& name, size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts from the page's first event, since load() does not clear mEvents: with two earlier
    // events of that name, a count of 3 waits for one more.
    return mChanged.wait_for(lock, wait, [&] {
        size_t n = 0;
        for (const PageEvent& e : mEvents) n += e.name == name;
        return n >= count;
    });
}

std::vector<KeyEventData> TestPage::keys() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKeys;
}

std::vector<MouseEventData> TestPage::mice() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMice;
}

std::string TestPage::url() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUrl;
}

std::string TestPage::script() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mScript;
}

int TestPage::loads() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoads;
}

unsigned TestPage::width() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWidth;
}

unsigned TestPage::height() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeight;
}

ViewInfo TestPage::viewInfo() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mViewInfo;
}

SystemInfo TestPage::systemInfo() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSystemInfo;
}

void TestPage::load(PageHost& host, const std::string& url, const std::string& script) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A reload overwrites these values and raises mLoads, while the recorded events, keys and
    // mouse records carry on.
    mViewInfo = host.viewInfo();
    mSystemInfo = host.systemInfo();
    mUrl = url;
    mScript = script;
    ++mLoads;
    mChanged.notify_all();
}

void TestPage::scriptEvent(const std::string& name, const std::vector<Value>& args) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(PageEvent{name, args});
    mChanged.notify_all();
}

void TestPage::keyEvent(const KeyEventData& event) {
    std::lock_guard<std::mutex> lock(mMutex);
    mKeys.push_back(event);
    mChanged.notify_all();
}

void TestPage::mouseEvent(const MouseEventData& event) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMice.push_back(event);
    mChanged.notify_all();
}

void TestPage::resized(unsigned width, unsigned height) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWidth = width;
    mHeight = height;
}

void TestPage::advance(PageHost& host) {
    // Only the work queued before this pass; what it queues waits for the next Update.
    std::deque<std::function<void(PageHost&)>> work;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapped out so that the work runs without the mutex. A bound function called from the
        // work may raise a script event on this same thread, and scriptEvent() would deadlock on a
        // mutex still held.
        work.swap(mWork);
    }
    for (auto& w : work) w(host);
}

void TestPage::unload() {
    // Declared before the lock, so it is destroyed after the mutex is released and the dropped
    // work's destructors run unlocked.
    std::deque<std::function<void(PageHost&)>> dropped;
    std::lock_guard<std::mutex> lock(mMutex);
    dropped.swap(mWork);  // their futures report broken promises to waiting callers
}

std::shared_ptr<TestPages> TestPages::install() {
    auto pages = std::make_shared<TestPages>();
    std::weak_ptr<TestPages> weak = pages;
    // The factory holds only a weak reference, so it does not keep the TestPages alive. Once the
    // test has let go of it, the factory returns a null page.
    setPageFactory([weak]() -> std::shared_ptr<Page> {
        auto self = weak.lock();
        if (!self) return nullptr;
        auto page = std::make_shared<TestPage>();
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mPages.push_back(page);
        self->mChanged.notify_all();
        return page;
    });
    return pages;
}

std::shared_ptr<TestPage> TestPages::last() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPages.empty() ? nullptr : mPages.back();
}

// Returns at once if a page already exists, even an old one, and gives the newest; null when the
// wait runs out with none.
std::shared_ptr<TestPage> TestPages::waitForPage(std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, wait, [&] { return !mPages.empty(); });
    return mPages.empty() ? nullptr : mPages.back();
}

} // namespace Coherent::UI::backend
