// What icrw-sim is besides its event loop (see program.h).
#include "sim/program.h"

#include "sim/control.h"

namespace sim {

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "icrw-sim: %s\n", message.c_str());
    return code;
}

void FrameLog::write(const std::string& line) {
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
    std::fprintf(file_, "%8.3f %s\n", t.count(), line.c_str());
    std::fflush(file_);
}

Field::Field(std::vector<WalletCard> wallet, Reader& reader, Session& session)
    : wallet_(std::move(wallet)), reader_(reader), session_(session) {
    reader_.set_keeper([this](const Card& card, std::string& error) { return keep(card, error); });
}

void Field::control(const std::string& text) {
    std::string error;
    const auto line = control_parse(text, error);
    if (!line) {
        std::fprintf(stderr, "icrw-sim: control line refused: %s\n", error.c_str());
        return;
    }
    using Kind = ControlLine::Kind;
    switch (line->kind) {
        case Kind::none: break;
        case Kind::remove: remove("control line"); break;
        case Kind::present: present(line->image, false); break;
        case Kind::swap: present(line->image, true); break;
        case Kind::fault:
            session_.set_faults(line->faults);
            session_.note("faults set: " + text);
            break;
        case Kind::status: status(); break;
    }
}

// Every change is saved before it is answered; a change that cannot be
// saved is undone by the reader.
bool Field::keep(const Card& card, std::string& error) {
    WalletCard& w = wallet_[current_];
    if (w.image && !w.image->save(card, error)) return false;
    w.card = card;
    return true;
}

void Field::remove(const char* why) {
    if (!reader_.card_in_field()) return;
    reader_.card_remove();
    session_.note(std::string("card ") + wallet_[current_].name + " removed (" + why + ")");
}

void Field::present(const std::string& asked, bool swap) {
    std::size_t index = current_;
    if (!asked.empty()) {
        const auto found = find(asked);
        if (!found) return;
        index = *found;
    }
    if (!swap && reader_.card_in_field() && index == current_) return;
    remove(swap ? "swapped" : "another card presented");
    current_ = index;
    reader_.card_insert(wallet_[current_].card);
    session_.note("card " + wallet_[current_].name + " presented");
}

// A card of the wallet, or a new image file added to it.
std::optional<std::size_t> Field::find(const std::string& asked) {
    for (std::size_t i = 0; i < wallet_.size(); ++i)
        if (card_name_matches(wallet_[i].name, asked)) return i;
    std::string error;
    WalletCard added{asked, nullptr, {}};
    added.image = ImageFile::open(asked, added.card, error);
    if (!added.image) {
        std::fprintf(stderr, "icrw-sim: card image %s: %s\n", asked.c_str(), error.c_str());
        return std::nullopt;
    }
    wallet_.push_back(std::move(added));
    return wallet_.size() - 1;
}

void Field::status() const {
    FieldStatus s;
    s.present = reader_.card_in_field();
    s.open = reader_.card_open();
    s.card = wallet_[current_].name;
    for (const WalletCard& w : wallet_) s.cards.push_back(w.name);
    s.speed = reader_.speed();
    s.requests = session_.requests();
    s.answered = session_.answered();
    s.faults = session_.faults();
    std::printf("%s\n", status_json(s).c_str());
    std::fflush(stdout);
}

std::optional<Options> program_options(int argc, char** argv, int& exit_code) {
    std::string error;
    auto options = options_parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        exit_code = fail(kExitUsage, error + " (see --help)");
        return std::nullopt;
    }
    exit_code = 0;
    if (options->help) {
        std::fputs(kUsage, stdout);
        return std::nullopt;
    }
    if (options->version) {
        std::printf("icrw-sim %s\n", ICRW_VERSION);
        return std::nullopt;
    }
    return options;
}

std::unique_ptr<Program> Program::make(const Options& options, int& exit_code) {
    std::string error;
    std::vector<WalletCard> wallet;
    for (const std::string& path : options.card_files) {
        WalletCard w{path, nullptr, {}};
        w.image = ImageFile::open(path, w.card, error);
        if (!w.image) {
            exit_code = fail(kExitUsage, "card image " + path + ": " + error);
            return nullptr;
        }
        wallet.push_back(std::move(w));
    }
    if (wallet.empty()) wallet.push_back({"default", nullptr, card_default()});

    std::unique_ptr<FrameLog> log;
    if (!options.log_file.empty()) {
        std::FILE* file = log_file_open(options.log_file, error);
        if (file == nullptr) {
            exit_code = fail(kExitUsage, "log " + options.log_file + ": " + error);
            return nullptr;
        }
        log = std::make_unique<FrameLog>(file);
    }
    return std::unique_ptr<Program>(new Program(options, std::move(wallet), std::move(log)));
}

Program::Program(const Options& options, std::vector<WalletCard> wallet, std::unique_ptr<FrameLog> log)
    : log_(std::move(log)),
      reader_(wallet.front().card, {options.baud, !options.no_card, options.clock_fail, options.lenient,
                                    options.brick, !options.no_sam}),
      session_(reader_, options.faults,
               log_ ? LogSink([this](const std::string& l) { log_->write(l); }) : LogSink{}),
      field_(std::move(wallet), reader_, session_) {
    session_.remove_after(options.remove_after);
}

void Program::control_bytes(const char* bytes, std::size_t n) {
    control_.feed(bytes, n, [this](const std::string& l) { field_.control(l); });
}

}  // namespace sim
