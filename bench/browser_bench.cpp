// The browser page at 960 x 580, against the frame budget of a 60 Hz display:
// - ChangeToFrame: from an event that changes the page to the changed frame in the surface (its
//   OnDraw), over 100 changes; anchor: two display refreshes, 33 ms, at the median. The frame
//   loop calls Update every millisecond, so this is the pipeline's own latency; a launcher frame
//   loop at 60 Hz adds up to one refresh on top.
// - Its counters frame_ms_median/p95: the Update + FetchSurfaces call that moved a frame into the
//   surface; anchor 2 ms.
// - IdlePage: CPU of this process and of the browser's processes over 5 s of a 60 Hz frame loop
//   with an unchanging page (anchor: 0 %, no frames), and the browser's resident memory.
//
// Run: build/rel/bench/browser_bench   (needs chromium; ratios are against the anchors).
// BENCH_SOFTWARE=1 measures the view as "--software-ui" makes it (no GPU use).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_page.h"
#include "coherentui.h"

namespace {

using namespace Coherent::UI;
using Clock = std::chrono::steady_clock;

// Starts one UI system with one small page and measures how quickly a change reaches the surface
// file and what an unchanging page costs. Both benchmarks share a session that is built on first
// use and waits until the page can receive events and has drawn once. After that nothing moves
// unless frame() is called: it pumps the system, whose callbacks create the surface, count draws
// and bind the page's call. The latency benchmark sends a number, the page turns it into a colour,
// and one pixel read back from the surface shows which change has arrived. The idle benchmark
// compares CPU totals and the draw count around a quiet stretch.
constexpr int kWidth = 960, kHeight = 580;

// The number is spread over red (low byte) and green (next byte) with blue fixed at 7, so 300
// becomes rgb(44,1,7). The change handler is registered before the page calls "ready", so once
// that call arrives events can be sent.
const char* const kPage = R"HTML(<!doctype html><html><body style="margin:0;background:rgb(0,0,0)"><script>
engine.on("change", function (n) {
  document.body.style.background = "rgb(" + (n % 256) + "," + ((n >> 8) % 256) + ",7)";
});
engine.ready.then(function () { engine.call("ready"); });
</script></body></html>)HTML";

struct Files : FileHandler {
    void ReadFile(const wchar_t* url, ResourceResponse* response) override {
        std::wstring u(url);
        if (u != L"coui://ui/index.html") return response->SignalFailure();
        // strlen leaves out the terminating zero, so the response holds exactly the HTML text.
        size_t n = strlen(kPage);
        memcpy(response->GetBuffer(n), kPage, n);
        response->SignalSuccess();
    }
    void WriteFile(const wchar_t*, ResourceData* data) override { data->SignalFailure(); }
};

// Handles the page's "ready" call by setting a flag it does not own, so the session holding the
// flag must outlive the binding.
struct Ready : EventHandler {
    bool* flag;
    explicit Ready(bool* f) : flag(f) {}
    void Invoke(Binder* b) override {
        *flag = true;
        b->CallComplete();
    }
};

struct Session : EventListener, ViewListener {
    UISystem* system = nullptr;
    View* view = nullptr;
    Files files;
    bool ready = false;
    int draws = 0;
    CoherentHandle handle;
    std::string name;
    // Weak, so the session does not prolong the page's life; BM_IdlePage locks it to ask for the
    // browser's pid.
    std::weak_ptr<backend::BrowserPage> page;
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // string constant.
    char store[64] = "/tmp/vorn-browser-bench-XXXXXX";

    Session() {
        if (!mkdtemp(store)) std::abort();
        // Installed before the system starts, so that the page made for this session goes through
        // the factory and is remembered.
        backend::setPageFactory([this] {
            auto p = std::make_shared<backend::BrowserPage>();
            page = p;
            return p;
        });
        FactorySettings settings;
        std::string s = store;
        // Widening byte by byte is right only for ASCII, which the path is. The settings then
        // point into ws, so ws has to live past the initialisation call.
        std::wstring ws(s.begin(), s.end());
        settings.LocalStoragePath = ws.c_str();
        system = InitializeUISystem(COHERENT_UI_VERSION, settings, this, Coherent::Logging::Error, nullptr, &files, nullptr);
        if (!system) std::abort();
        Clock::time_point end = Clock::now() + std::chrono::seconds(60);
        // Both conditions are needed: the flag says the script listens, the draw says a surface
        // exists for pixel() to read. After 60 s without them the program aborts.
        while (!ready || !draws) {
            if (Clock::now() > end) std::abort();
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The system goes down before its storage directory is deleted. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    ~Session() {
        system->Uninitialize();
        std::error_code ec;
        std::filesystem::remove_all(store, ec);
    }

    // One turn of the frame loop. Callers compare draws before and after it to tell whether a
    // frame arrived.
    void frame() {
        system->Update();
        system->FetchSurfaces();
    }
    void SystemReady() override {
        ViewInfo info;
        info.Width = kWidth;
        info.Height = kHeight;
        // Only the presence of the variable counts, so even an empty value or 0 selects software
        // rendering.
        info.SoftwareRenderingRequested = getenv("BENCH_SOFTWARE") != nullptr;
        system->CreateView(info, L"coui://ui/index.html", this);
    }
    void OnViewCreated(View* v) override { view = v; }
    void OnReadyForBindings(int, const wchar_t*, bool) override { view->BindCall("ready", new Ready(&ready)); }
    // Backs the surface with a temporary file of four bytes per pixel: 960 x 580 needs 2,227,200
    // bytes. The descriptor stays open until DestroySurface, because pixel() reads through it.
    // Widening w to off_t first keeps the product out of 32-bit arithmetic.
    void CreateSurface(bool, unsigned w, unsigned h, SurfaceResponse* response) override {
        char n[] = "/tmp/vorn-browser-bench-surface-XXXXXX";
        int fd = mkstemp(n);
        if (fd < 0 || ftruncate(fd, off_t(w) * h * 4) != 0) std::abort();
        name = n;
        handle = CoherentHandle(fd, n);
        response->Signal(handle);
    }
    void OnDraw(CoherentHandle, bool, int, int) override { ++draws; }
    void DestroySurface(CoherentHandle h, bool) override {
        close(h.Descriptor);
        unlink(h.Name.c_str());
    }
    // Reads one BGRA pixel with blue in the lowest byte and alpha dropped, taking rows to be
    // kWidth pixels with no padding. A failed or short read gives 0, which cannot match an
    // expected colour because those have 7 in the low byte.
    uint32_t pixel(int x, int y) const {
        uint8_t p[4] = {};
        if (pread(handle.Descriptor, p, 4, off_t((y * kWidth + x) * 4)) != 4) return 0;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
};

Session& session() {
    static Session s;
    return s;
}

// Nearest-rank percentile on a sorted copy. With 100 samples the median is index 50 (49.5 + 0.5)
// and p95 is index 94 (94.55 cut down); no samples give 0.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

void BM_ChangeToFrame(benchmark::State& state) {
    Session& s = session();
    std::vector<double> latency, frameCost;
    int n = 1;
    for (auto _ : state) {
        ++n;
        // For n = 300 this is 0x2C0107: red 44, green 1, blue 7. Successive numbers differ in red,
        // so the previous frame can't be mistaken for the new one.
        uint32_t want = uint32_t(7) | uint32_t((n >> 8) % 256) << 8 | uint32_t(n % 256) << 16;  // BGRA
        Clock::time_point start = Clock::now();
        Binder* w = GetScriptEventWriter(s.view->GetId());
        w->BeginEvent("change", 1);
        w->WriteNumber(n);
        w->EndEvent();
        Clock::time_point end = start + std::chrono::seconds(5);
        for (;;) {
            int before = s.draws;
            Clock::time_point t0 = Clock::now();
            s.frame();
            Clock::time_point t1 = Clock::now();
            // A call that delivered a frame counts towards the frame cost even if the frame still
            // shows an earlier colour; the wait ends only when the pixel matches.
            if (s.draws != before) {
                frameCost.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                if (s.pixel(10, 10) == want) break;
            }
            if (t1 > end) {
                state.SkipWithError("no frame within 5 s");
                return;
            }
            // Polling at this pace limits the resolution of the latency to roughly a millisecond.
            // The matching frame breaks out before the sleep, so no final pause is counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        latency.push_back(ms);
        // The library expects seconds here, and uses the value because the benchmark is registered
        // with UseManualTime.
        state.SetIterationTime(ms / 1000);
    }
    state.counters["latency_ms_median"] = percentile(latency, 0.5);
    state.counters["latency_ms_p95"] = percentile(latency, 0.95);
    state.counters["latency_median_vs_33ms"] = percentile(latency, 0.5) / 33.0;
    state.counters["frame_ms_median"] = percentile(frameCost, 0.5);
    state.counters["frame_ms_p95"] = percentile(frameCost, 0.95);
    state.counters["frame_median_vs_2ms"] = percentile(frameCost, 0.5) / 2.0;
}
BENCHMARK(BM_ChangeToFrame)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds and resident kB of every process in the browser's process group.
void browserUsage(pid_t group, double& cpu, double& rssKb, double& pssKb) {
    cpu = rssKb = pssKb = 0;
    DIR* proc = opendir("/proc");
    long tick = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(proc)) {
        // atoi gives 0 for entries such as "meminfo" or "self", so only numeric process
        // directories pass.
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // splitting starts after the last one. A process that ended meanwhile gives an empty text
        // and is skipped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        // Fields from the state on: state ppid pgrp ... utime is the 12th, stime the 13th.
        if (f.size() < 13 || atol(f[2].c_str()) != group) continue;
        // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
        cpu += double(atol(f[11].c_str()) + atol(f[12].c_str())) / double(tick);
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            // Rss counts a shared page in full for each process that maps it, while Pss divides it
            // among them, so the Pss sum does not count shared memory repeatedly. An unreadable
            // file adds nothing.
            if (line.rfind("Rss:", 0) == 0) rssKb += atof(line.c_str() + 4);
            if (line.rfind("Pss:", 0) == 0) pssKb += atof(line.c_str() + 4);
        }
    }
    closedir(proc);
}

// User plus system time of all threads of this process; child processes are not included, so the
// browser is measured separately.
double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdlePage(benchmark::State& state) {
    Session& s = session();
    pid_t group = s.page.lock()->browserPid();
    for (auto _ : state) {
        // Let the last change settle.
        for (Clock::time_point end = Clock::now() + std::chrono::seconds(1); Clock::now() < end;) {
            s.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        double browser0, rss, pss;
        browserUsage(group, browser0, rss, pss);
        double self0 = selfCpu();
        int draws0 = s.draws;
        Clock::time_point start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(5)) {
            s.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        // The real duration is the divisor, since the last sleep overruns the 5 s. The percentages
        // are of one core: 0.05 CPU seconds over 5 s is 1 %, and several busy threads can exceed
        // 100 %.
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        double browser1;
        // The second call overwrites rss and pss, so the memory reported is that at the end of the
        // idle stretch.
        browserUsage(group, browser1, rss, pss);
        double self1 = selfCpu();
        state.counters["launcher_cpu_pct"] = 100 * (self1 - self0) / wall;
        state.counters["browser_cpu_pct"] = 100 * (browser1 - browser0) / wall;
        state.counters["idle_frames"] = s.draws - draws0;
        state.counters["browser_rss_MB"] = rss / 1024;
        state.counters["browser_pss_MB"] = pss / 1024;
    }
}
// One iteration is enough because the body sets its own length: a second to settle and five to
// measure.
BENCHMARK(BM_IdlePage)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
