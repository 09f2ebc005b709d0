// The option setter and the configuration file reader.
//
// Byte 0, bit 0 clear: the rest is records separated by '\n', each an option
// code and its value for set_option. The code is the record's first byte
// when below 0x80 (letters and unknown characters), else a code of a long
// option (and two unknown codes above them). The value is the rest of the
// record; an empty one is passed as no value.
// Bit 0 set: the rest is a configuration file for load_options_from_file.
//
// The reader ends the program when a line asks for a help text, and -l looks
// a host name up. Lines that would do either are left out of the file (see
// line_is_safe); everything else reaches the product as written.
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "harness.h"
#include "qev/log.h"
#include "qev/options.h"
#include "qev/resolver.h"
#include "qev/sn_context.h"

namespace {

// Longer lines would be read in pieces; inputs with them are not used.
constexpr std::size_t MAX_LINE = 1024;
constexpr std::size_t SUPERNODE_TEXT_LIMIT_CHARS = SUPERNODE_TEXT_LIMIT;  // the -l text limit

std::unique_ptr<sn_context> make_context() {
    auto ctx = std::make_unique<sn_context>();
    sn_context_init(*ctx);
    return ctx;
}

sn_context& scratch_context() {
    static std::unique_ptr<sn_context> scratch = make_context();
    return *scratch;
}

// Whether -l with this value stays off the network: it is refused before any
// lookup, or its host is a numeric IPv4 address.
bool supernode_value_offline(const char* value, bool* refused) {
    const char* v = value ? value : "";
    *refused = true;
    if (std::strlen(v) >= SUPERNODE_TEXT_LIMIT_CHARS || !std::strchr(v, ':')) return true;
    const char* pos = v;
    while (*pos == ':') ++pos;
    const char* host = pos;
    while (*pos && *pos != ':') ++pos;
    const std::string host_text(host, static_cast<std::size_t>(pos - host));
    while (*pos == ':') ++pos;
    if (host_text.empty() || !*pos) return true;
    *refused = false;
    in_addr a{};
    return inet_pton(AF_INET, host_text.c_str(), &a) == 1;
}

// Whether set_option accepts the code with this value without a lookup; the
// reader would show a help text and end the program for anything else.
bool code_is_safe(int code, const char* value) {
    switch (code) {
        case 'p':
        case 't':
        case 'F':
        case 'm':
        case 'M':
        case 'V':
        case 'c':
        case 'v':
        case OPTION_MANAGEMENT_PASSWORD:
            return true;
        case 'l': {
            bool refused = false;
            return supernode_value_offline(value, &refused) && !refused;
        }
        case 'a':
        case OPTION_MAX_COMMUNITIES:
        case OPTION_MAX_EDGES:
        case OPTION_MAX_COMMUNITY_EDGES:
        case OPTION_MAX_SUPERNODES: {
            const int level = traceLevel;
            traceLevel = -1;
            const bool ok = set_option(scratch_context(), code, value) == OPTION_ACCEPTED;
            traceLevel = level;
            return ok;
        }
        default:
            return false;
    }
}

// Splits the line into words as the reader does and runs getopt over them as
// the reader does; true when every option found is safe.
bool line_is_safe(std::string line) {
    char* option_token = nullptr;
    char* value_token = nullptr;
    if (!split_config_line(line.data(), option_token, value_token)) return true;
    char program_name[] = "supernode";
    char* args[4] = {program_name, option_token, value_token, nullptr};
    const int count = value_token ? 3 : 2;
    const int saved_optind = optind;
    const int saved_opterr = opterr;
    optind = 0;
    opterr = 0;
    bool safe = true;
    for (;;) {
        const int c = getopt_long(count, args, OPTION_SHORT_STRING, supernode_long_options(), nullptr);
        if (c == -1 || c == '?') break;
        if (!code_is_safe(c, optarg)) {
            safe = false;
            break;
        }
    }
    optind = saved_optind;
    opterr = saved_opterr;
    return safe;
}

const std::string& config_path() {
    static const std::string path = "/tmp/qev-fuzz-options-" + std::to_string(getpid()) + ".conf";
    static const bool cleanup = [] {
        std::atexit([] { unlink(config_path().c_str()); });
        return true;
    }();
    (void)cleanup;
    return path;
}

void feed_set_option(sn_context& ctx, const uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        std::size_t j = i;
        while (j < size && data[j] != '\n') ++j;
        if (j > i) {
            const uint8_t b = data[i];
            const int code = b < 0x80 ? b : OPTION_LONG_HELP + (b - 0x80) % 8;
            const std::string value(reinterpret_cast<const char*>(data) + i + 1, j - i - 1);
            const char* v = j - i > 1 ? value.c_str() : nullptr;
            bool refused = false;
            if (code != 'l' || supernode_value_offline(v, &refused)) {
                const int rc = set_option(ctx, code, v);
                if (rc < OPTION_ACCEPTED || rc > OPTION_LONG_HELP_TEXT) __builtin_trap();
            }
        }
        i = j + 1;
    }
}

void feed_config_file(sn_context& ctx, const uint8_t* data, std::size_t size) {
    std::string kept;
    std::size_t i = 0;
    while (i < size) {
        std::size_t j = i;
        while (j < size && data[j] != '\n') ++j;
        if (j - i > MAX_LINE) return;
        std::string line(reinterpret_cast<const char*>(data) + i, j - i);
        // The reader sees each line only up to its first NUL.
        if (line_is_safe(line.substr(0, std::strlen(line.c_str())))) {
            kept += line;
            if (j < size) kept += '\n';
        }
        i = j + 1;
    }
    const std::string& path = config_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (!kept.empty()) std::fwrite(kept.data(), 1, kept.size(), f);
    std::fclose(f);
    if (load_options_from_file(ctx, path.c_str()) != 0) __builtin_trap();
}

}  // namespace

void feed_options(const uint8_t* data, std::size_t size) {
    static std::unique_ptr<sn_context> ctx;
    static unsigned runs = 0;
    // What options add (listed supernodes) is bounded, but a fresh state now
    // and then keeps every input meeting much the same one.
    if (!ctx || ++runs % 1000 == 0) {
        if (ctx) sn_context_term(*ctx);
        ctx = make_context();
    }
    traceLevel = -1;
    if (size < 1) return;
    if (data[0] & 1)
        feed_config_file(*ctx, data + 1, size - 1);
    else
        feed_set_option(*ctx, data + 1, size - 1);
    traceLevel = -1;
}
