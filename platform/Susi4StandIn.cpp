// Stand-in for the I/O board's GPIO library, keeping the board in small files so
// that tests and the demo can press the button or put a truck on the loop by
// writing one.
//
// The directory named by GATE_GPIO_DIR holds, for pin N (0 to 7):
//   gpioN/direction  "1" input, "0" output (missing: input)
//   gpioN/level      "0" or "1"            (missing: 0)
//   gpioN/fail       names of calls that fail for this pin, one per line:
//                    get-direction, set-direction, get-level, set-level
//   board/N          board string N (missing: a built-in text for 1 and 7)
// A file that holds no number makes its read fail, as a broken pin would.
// Without GATE_GPIO_DIR the library cannot be initialised and every call fails.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

enum Status : uint32_t {
    Success = 0,
    NotInitialized = 1,
    InvalidParameter = 2,
    ReadFailed = 3,
    WriteFailed = 4,
    MoreData = 5,
    Unsupported = 6,
};

constexpr uint32_t PinCount = 8;

bool initialized = false;

std::string rootDir() {
    const char* dir = std::getenv("GATE_GPIO_DIR");
    return dir ? std::string(dir) : std::string();
}

std::string pinDir(uint32_t pin) {
    return rootDir() + "/gpio" + std::to_string(pin);
}

bool makeDir(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text << '\n';
    return static_cast<bool>(out.flush());
}

// A missing file gives the fallback; a file without a number is a failed read.
Status readNumber(const std::string& path, uint32_t fallback, uint32_t* value) {
    std::string text;
    if (!readFile(path, text)) {
        *value = fallback;
        return Success;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(begin, &end, 10);
    while (end && (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t'))
        ++end;
    if (end == begin || !end || *end != '\0' || errno != 0)
        return ReadFailed;
    *value = static_cast<uint32_t>(number);
    return Success;
}

bool failing(uint32_t pin, const char* call) {
    std::string text;
    if (!readFile(pinDir(pin) + "/fail", text))
        return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == call)
            return true;
    }
    return false;
}

Status checkPin(uint32_t pin) {
    if (!initialized)
        return NotInitialized;
    return pin < PinCount ? Success : InvalidParameter;
}

Status writePinFile(uint32_t pin, const char* name, uint32_t value) {
    if (!makeDir(pinDir(pin)))
        return WriteFailed;
    return writeFile(pinDir(pin) + "/" + name, std::to_string(value)) ? Success : WriteFailed;
}

} // namespace

#define SUSI_API extern "C" __attribute__((visibility("default")))

SUSI_API uint32_t SusiLibInitialize() {
    const std::string root = rootDir();
    if (root.empty() || !makeDir(root))
        return NotInitialized;
    initialized = true;
    return Success;
}

SUSI_API uint32_t SusiBoardGetStringA(uint32_t id, char* buffer, uint32_t* length) {
    if (!initialized)
        return NotInitialized;
    if (!length)
        return InvalidParameter;
    std::string text;
    if (readFile(rootDir() + "/board/" + std::to_string(id), text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
    } else if (id == 1) {
        text = "GATE-SIM";
    } else if (id == 7) {
        text = "SIM 1.0";
    } else {
        return Unsupported;
    }
    const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
    if (!buffer || *length < needed) {
        if (buffer && *length > 0) {
            std::memcpy(buffer, text.data(), *length - 1);
            buffer[*length - 1] = '\0';
        }
        *length = needed;
        return MoreData;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed;
    return Success;
}

SUSI_API uint32_t SusiGPIOGetDirection(uint32_t id, uint32_t /*bitmask*/, uint32_t* direction) {
    if (const Status status = checkPin(id))
        return status;
    if (!direction)
        return InvalidParameter;
    if (failing(id, "get-direction"))
        return ReadFailed;
    return readNumber(pinDir(id) + "/direction", 1, direction);
}

SUSI_API uint32_t SusiGPIOSetDirection(uint32_t id, uint32_t /*bitmask*/, uint32_t direction) {
    if (const Status status = checkPin(id))
        return status;
    if (direction > 1)
        return InvalidParameter;
    if (failing(id, "set-direction"))
        return WriteFailed;
    return writePinFile(id, "direction", direction);
}

SUSI_API uint32_t SusiGPIOGetLevel(uint32_t id, uint32_t /*bitmask*/, uint32_t* level) {
    if (const Status status = checkPin(id))
        return status;
    if (!level)
        return InvalidParameter;
    if (failing(id, "get-level"))
        return ReadFailed;
    return readNumber(pinDir(id) + "/level", 0, level);
}

SUSI_API uint32_t SusiGPIOSetLevel(uint32_t id, uint32_t /*bitmask*/, uint32_t level) {
    if (const Status status = checkPin(id))
        return status;
    uint32_t direction = 1;
    if (readNumber(pinDir(id) + "/direction", 1, &direction) != Success)
        return ReadFailed;
    // An input pin's level belongs to whatever drives it.
    if (direction != 0)
        return Unsupported;
    if (failing(id, "set-level"))
        return WriteFailed;
    return writePinFile(id, "level", level != 0 ? 1 : 0);
}
