// What icrw-sim is besides its event loop: the command line read, the
// wallet of cards loaded, the frame log opened, the reader and its session
// made, and the control lines of standard input carried out. The event
// loops (main_posix.cpp, main_win32.cpp) only move bytes between the line,
// standard input and these.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/image_file.h"
#include "sim/options.h"
#include "sim/reader.h"
#include "sim/session.h"

namespace sim {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailure = 1;

// Says "icrw-sim: MESSAGE" on standard error and gives code back.
int fail(int code, const std::string& message);

// "  12.345 rx 60 01 36 57 03 | close reader", flushed line by line so that
// the log can be followed while the simulator runs.
class FrameLog {
public:
    explicit FrameLog(std::FILE* file) : file_(file), start_(std::chrono::steady_clock::now()) {}
    ~FrameLog() {
        if (file_ != nullptr) std::fclose(file_);
    }
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;
    void write(const std::string& line);

private:
    std::FILE* file_;
    std::chrono::steady_clock::time_point start_;
};

// The cards the simulator holds: one per --card (or the built-in default
// card), each with the image it is saved to.
struct WalletCard {
    std::string name;  // as given
    std::unique_ptr<ImageFile> image;
    Card card;
};

// The field: the card in it, the wallet it comes from, and the control
// lines that change them.
class Field {
public:
    Field(std::vector<WalletCard> wallet, Reader& reader, Session& session);
    // One control line from standard input.
    void control(const std::string& text);

private:
    bool keep(const Card& card, std::string& error);
    void remove(const char* why);
    void present(const std::string& asked, bool swap);
    std::optional<std::size_t> find(const std::string& asked);
    void status() const;

    std::vector<WalletCard> wallet_;
    std::size_t current_ = 0;
    Reader& reader_;
    Session& session_;
};

// Standard input cut into lines; a line longer than kMaxControlLine is
// refused whole.
class ControlInput {
public:
    static constexpr std::size_t kMaxControlLine = 4096;
    template <typename Each>
    void feed(const char* bytes, std::size_t n, Each each) {
        for (std::size_t i = 0; i < n; ++i) {
            if (bytes[i] != '\n') {
                if (pending_.size() <= kMaxControlLine) pending_ += bytes[i];
                continue;
            }
            if (pending_.size() > kMaxControlLine)
                std::fprintf(stderr, "icrw-sim: control line refused: longer than %zu bytes\n", kMaxControlLine);
            else
                each(pending_);
            pending_.clear();
        }
    }

private:
    std::string pending_;
};

// Everything but the line: made from the options, in this order.
class Program {
public:
    // The wallet and the log of options; nullptr with the exit status in
    // exit_code (the message said) when a file cannot be served.
    static std::unique_ptr<Program> make(const Options& options, int& exit_code);

    Reader& reader() { return reader_; }
    Session& session() { return session_; }
    // Bytes of standard input: each whole line is carried out.
    void control_bytes(const char* bytes, std::size_t n);

private:
    Program(const Options& options, std::vector<WalletCard> wallet, std::unique_ptr<FrameLog> log);

    std::unique_ptr<FrameLog> log_;
    Reader reader_;
    Session session_;
    Field field_;
    ControlInput control_;
};

// The options of argv, or the exit status when the program ends here
// (help, version, a bad command line).
std::optional<Options> program_options(int argc, char** argv, int& exit_code);

}  // namespace sim
