// The fuzz targets' own main for the normal build (g++, no libFuzzer): runs
// the target over every file of its corpus, then over a fixed number of
// inputs made from them by small changes drawn from a fixed seed, so every
// run tries the same inputs. A finding is a crash, a sanitizer report or a
// broken FUZZ_CHECK; the input is then written beside the working folder
// and shown.
//
//   fuzz_<name> [--runs N] [--seed S] [--max-len BYTES] <corpus folder or file>...

#include "fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define VELMORA_FUZZ_DEATH_CALLBACK 1
#endif
#endif

namespace {

const std::string *current = nullptr;   // the input being run
std::string currentName;

void keepCurrent()
{
    const std::string *input = current;
    if (!input)
        return;
    current = nullptr;   // kept once, however the process then ends
    const std::string path = "fuzz-finding-" + std::to_string(std::hash<std::string>{}(*input)) + ".bin";
    std::ofstream(path, std::ios::binary).write(input->data(), static_cast<std::streamsize>(input->size()));
    std::fprintf(stderr, "\nfuzz: finding on %s (%zu bytes), kept as %s/%s\n", currentName.c_str(), input->size(),
                 std::filesystem::current_path().c_str(), path.c_str());
    if (input->size() <= 512) {
        std::fprintf(stderr, "fuzz: input in hex: ");
        for (unsigned char c : *input)
            std::fprintf(stderr, "%02x", c);
        std::fprintf(stderr, "\n");
    }
}

void run(const std::string &input, const std::string &name)
{
    current = &input;
    currentName = name;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    current = nullptr;
}

// Pieces that change how the parsers read what follows.
const std::vector<std::string> kPieces = {
    "\xEF\xBB\xBF", "\"", "\\", "\\u0000", "\\ud800", "{", "}", "[", "]", ":", ",", "(", ")", ".", "%", "%00", "%zz", "%2",
    "\r\n", "\r\n--", "--", "\n", "\0", "\xff", "\xc3", "null", "true", "-", "1e999", "-9223372036854775809", "18446744073709551616",
    "0.", "eq.", "neq.", "in.(", "like.", "is.", "not.", "or=(", "and(", "=", "&", "*", ";", "=\"", "T", "Z", "+00:00",
    "00000000-0000-0000-0000-000000000000", "2026-12-16T09:44:13.123456+00:00", "..", "/"};

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t maxLen) : random_(seed), maxLen_(maxLen) {}

    std::string mutate(std::string input, const std::vector<std::string> &corpus)
    {
        const auto changes = 1 + below(4);
        for (std::size_t i = 0; i < changes; ++i)
            change(input, corpus);
        if (input.size() > maxLen_)
            input.resize(maxLen_);
        return input;
    }

    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }

private:
    void change(std::string &s, const std::vector<std::string> &corpus)
    {
        const auto at = below(s.size() + 1);
        switch (below(8)) {
        case 0:   // flip a bit
            if (!s.empty())
                s[below(s.size())] ^= static_cast<char>(1u << below(8));
            break;
        case 1:   // any byte
            if (!s.empty())
                s[below(s.size())] = static_cast<char>(below(256));
            break;
        case 2:   // a byte more
            s.insert(at, 1, static_cast<char>(below(256)));
            break;
        case 3: {   // some bytes fewer
            const auto n = 1 + below(std::min<std::size_t>(16, s.size() + 1));
            if (at < s.size())
                s.erase(at, n);
            break;
        }
        case 4: {   // a piece that means something to a parser
            const auto &piece = kPieces[below(kPieces.size())];
            s.insert(at, piece.empty() ? std::string(1, '\0') : piece);
            break;
        }
        case 5: {   // a run of the input repeated (deeper nesting, longer lists)
            if (s.empty())
                break;
            const auto from = below(s.size());
            const auto len = 1 + below(std::min<std::size_t>(32, s.size() - from));
            const auto times = 1 + below(64);
            std::string run;
            for (std::size_t i = 0; i < times; ++i)
                run.append(s, from, len);
            s.insert(below(s.size() + 1), run);
            break;
        }
        case 6: {   // the start of this input, the end of another
            const auto &other = corpus[below(corpus.size())];
            s = s.substr(0, at) + other.substr(below(other.size() + 1));
            break;
        }
        default: {   // a number's digits changed
            for (std::size_t i = at; i < s.size(); ++i) {
                if (s[i] >= '0' && s[i] <= '9') {
                    s[i] = static_cast<char>('0' + below(10));
                    if (below(2))
                        s.insert(i, std::string(1 + below(20), static_cast<char>('0' + below(10))));
                    break;
                }
            }
            break;
        }
        }
    }

    std::mt19937_64 random_;
    std::size_t maxLen_;
};

bool readFile(const std::filesystem::path &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t runs = 0;
    std::uint64_t seed = 1;
    std::size_t maxLen = 64 << 10;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--runs" || arg == "--seed" || arg == "--max-len") && i + 1 < argc) {
            const auto value = std::stoull(argv[++i]);
            (arg == "--runs" ? runs : arg == "--seed" ? seed : maxLen) = value;
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "usage: " << argv[0] << " [--runs N] [--seed S] [--max-len BYTES] <corpus folder or file>...\n";
            return 2;
        } else {
            paths.emplace_back(arg);
        }
    }
#ifdef VELMORA_FUZZ_DEATH_CALLBACK
    __sanitizer_set_death_callback(keepCurrent);
#endif
    velmora::fuzz::onBrokenCheck = keepCurrent;
    std::set_terminate([] {
        keepCurrent();
        std::abort();
    });

    std::vector<std::string> corpus;
    std::vector<std::string> names;
    for (const auto &path : paths) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path)) {
            for (const auto &entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());   // the same order on every machine
        } else {
            files.push_back(path);
        }
        for (const auto &file : files) {
            std::string bytes;
            if (!readFile(file, bytes)) {
                std::cerr << "fuzz: cannot read " << file << '\n';
                return 2;
            }
            corpus.push_back(std::move(bytes));
            names.push_back(file.filename().string());
        }
    }
    if (corpus.empty()) {
        std::cerr << "fuzz: no input given\n";
        return 2;
    }
    for (std::size_t i = 0; i < corpus.size(); ++i)
        run(corpus[i], names[i]);

    // Half of the inputs start again from the corpus, half go on from the
    // input before them, so changes add up.
    Mutator mutator(seed, maxLen);
    std::string previous = corpus.front();
    for (std::size_t n = 0; n < runs; ++n) {
        const auto from = mutator.below(corpus.size());
        const std::string &start = mutator.below(2) ? corpus[from] : previous;
        previous = mutator.mutate(start, corpus);
        run(previous, "generated input " + std::to_string(n + 1) + " of seed " + std::to_string(seed));
    }
    std::cout << "fuzz: " << corpus.size() << " corpus inputs and " << runs << " generated inputs, no finding\n";
    return 0;
}
