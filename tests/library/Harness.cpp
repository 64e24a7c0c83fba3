/*
 * Loads the built library and the test host modules from the folder that holds the test
 * executable, and resolves their exports by name. Load and lookup failures are recorded as
 * non-fatal test failures and come back as null. HostTest::SetUp fills the Library table, host()
 * loads and caches one test host module per variant, and bind() hands a module's handle to the
 * library. StderrCapture points descriptor 2 at a temporary file until finish() restores it.
 * Sample wires a camera and shader into one state, and closeTo compares vectors by their largest
 * component difference.
 */
#include "tests/library/Harness.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// On Windows the POSIX descriptor calls map to the runtime's underscored versions, so
// StderrCapture has one body on both platforms.
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#define close _close
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace harness {
namespace {

// Returns the directory with its trailing separator, for example "/build/tests/run" gives
// "/build/tests/". If the path cannot be read, the string is empty, find_last_of returns npos,
// npos + 1 wraps to 0, and the result is empty, so callers get the bare file name.
std::string executableFolder() {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string full(path, length);
    return full.substr(0, full.find_last_of("\\/") + 1);
#else
    char path[4096];
    // readlink does not write a terminator, so the returned length bounds the string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::string full(path, length > 0 ? static_cast<size_t>(length) : 0);
    return full.substr(0, full.find_last_of('/') + 1);
#endif
}

}  // namespace

void* openModule(const std::string& name) {
#if defined(_WIN32)
    const std::string path = executableFolder() + name + ".dll";
    void* module = LoadLibraryA(path.c_str());
    // EXPECT rather than ASSERT lets the caller decide: SetUp asserts on null, while host() caches
    // the null module.
    EXPECT_NE(module, nullptr) << "cannot load " << path << ": error " << GetLastError();
#else
    const std::string path = executableFolder() + name + ".so";
    // RTLD_NOW resolves every symbol at load, so an unresolved import fails here rather than
    // partway through a test.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << "cannot load " << path << ": " << dlerror();
#endif
    return module;
}

// Null is accepted so TearDown can close modules that failed to load.
void closeModule(void* module) {
    if (module == nullptr) {
        return;
    }
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

void* findSymbol(void* module, const char* name) {
#if defined(_WIN32)
    void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    void* address = dlsym(module, name);
#endif
    // A missing export is recorded as a failure, and the null is still returned for the caller to
    // cast.
    EXPECT_NE(address, nullptr) << "missing export " << name;
    return address;
}

std::string handleText(void* handle) {
    char text[32];
    // %08 pads to at least eight lowercase hex digits; 0x1a2b gives "00001a2b", and longer handles
    // print in full.
    std::snprintf(text, sizeof text, "%08" PRIxPTR, reinterpret_cast<std::uintptr_t>(handle));
    return text;
}

int missingSymbolError() {
    return 127;
}

StderrCapture::StderrCapture() {
    // Flushing first sends output that is already buffered to the real stream, not into the
    // capture.
    std::fflush(stderr);
    file_ = std::tmpfile();
    // The original descriptor is saved before dup2 replaces descriptor 2, because finish()
    // restores from it.
    savedDescriptor_ = dup(2);
    dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture() {
    finish();
}

std::string StderrCapture::finish() {
    // A null file_ means finish() has already run, so the destructor's call, or a second call,
    // returns empty.
    if (file_ == nullptr) {
        return {};
    }
    // Flushing before the restore makes output still buffered in stderr land in the file.
    std::fflush(stderr);
    dup2(savedDescriptor_, 2);
    close(savedDescriptor_);
    std::string text;
    // Writes left the file position at the end, so reading starts again from the beginning.
    std::rewind(file_);
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
        text.append(buffer, count);
    }
    std::fclose(file_);
    file_ = nullptr;
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '\r' is dropped only when a '\n' follows it; "a\r\nb\r" becomes "a\nb\r".
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lines += text[i];
        }
    }
    return lines;
}

// state points at this object's own camera and shader, so a copy of a Sample still points at the
// original's members. Setting colour to -1 shows whether the lens wrote it.
Sample::Sample(float aspect) {
    camera.focalLength = 1.0f;
    camera.aperture = 2.0f;
    camera.aspectRatio = aspect;
    state.camera = &camera;
    state.shader = &shader;
    state.rayOrigin = {0.25f, -4.0f, 9.5f};
    color = {-1.0f, -1.0f, -1.0f, -1.0f};
}

void Sample::aim(float px, float py) {
    // Dividing by the aspect matches the camera's aperture of 2: at aspect 2, (0.5, 0.5) aims
    // along (0.5, 0.25, -1).
    aimCameraSpace({px, py / camera.aspectRatio, -1.0f});
}

void Sample::aimCameraSpace(const HostVector& direction) {
    // The ray direction is stored in the host's internal space, converted by the test host's
    // helper.
    state.rayDirection = testhost::cameraToInternal(direction);
}

void HostTest::SetUp() {
    library.module = openModule("corvala");
    // Only a failed load stops SetUp. A missing export leaves a recorded failure and a null
    // pointer.
    ASSERT_NE(library.module, nullptr);
    library.setModuleHandle =
        reinterpret_cast<void (*)(void*)>(findSymbol(library.module, "miSetModuleHandle"));
    library.fisheye =
        reinterpret_cast<decltype(library.fisheye)>(findSymbol(library.module, "corvala"));
    library.fisheyeVersion =
        reinterpret_cast<int (*)()>(findSymbol(library.module, "corvala_version"));
    library.panorama = reinterpret_cast<decltype(library.panorama)>(
        findSymbol(library.module, "environmentLense"));
    library.panoramaVersion =
        reinterpret_cast<int (*)()>(findSymbol(library.module, "environmentLense_version"));
}

void HostTest::TearDown() {
    closeModule(library.module);
    for (auto& entry : hosts_) {
        closeModule(entry.second.module);
    }
    hosts_.clear();
}

// Each variant is looked up by a linear search. A failed load is cached as well, with a null
// module, so it is not retried, and only a loaded module is reset.
TestHostModule& HostTest::host(const std::string& variant) {
    for (auto& entry : hosts_) {
        if (entry.first == variant) {
            return entry.second;
        }
    }
    TestHostModule loaded;
    loaded.module = openModule("corvala_testhost" + variant);
    if (loaded.module != nullptr) {
        loaded.log =
            reinterpret_cast<testhost::LogFunction>(findSymbol(loaded.module, "testHostLog"));
        loaded.reset =
            reinterpret_cast<testhost::ResetFunction>(findSymbol(loaded.module, "testHostReset"));
        loaded.reset();
    }
    hosts_.emplace_back(variant, loaded);
    return hosts_.back().second;
}

TestHostModule& HostTest::bind(const std::string& variant) {
    TestHostModule& module = host(variant);
    // The handle is passed even when the load failed and it is null.
    library.setModuleHandle(module.module);
    return module;
}

::testing::AssertionResult closeTo(const HostVector& actual, const HostVector& expected,
                                   double tolerance) {
    // The error is the largest absolute component difference, taken in double; actual (0, 0, -1)
    // against expected (1e-6, 0, -1) gives 1e-6.
    const double error = std::fmax(std::fabs(double(actual.x) - expected.x),
                                   std::fmax(std::fabs(double(actual.y) - expected.y),
                                             std::fabs(double(actual.z) - expected.z)));
    if (error <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "(" << actual.x << ", " << actual.y << ", " << actual.z << ") differs from ("
           << expected.x << ", " << expected.y << ", " << expected.z << ") by " << error;
}

}  // namespace harness
