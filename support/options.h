// options.h: the process-wide option store.
//
// Every option has a lower-case hyphenated name, an environment variable
// (upper-cased, "-" to "_") and a command-line form of two arguments
// ("--name", value). The command line wins over the environment; an empty
// value counts as not given. `mirror` is the one repeatable option, read
// from MIRROR_1, MIRROR_2, ... until the first one missing, then from every
// "--mirror". Written by the main thread during start-up, read-only after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace mk {

class OptionMap {
  public:
    // Registers a single-value option with the empty value.
    void addOption(std::string_view name);
    // Registers the repeatable option.
    void addListOption(std::string_view name);

    // Reads the environment (`envp` as given to main: "NAME=value" entries).
    Status environmentPass(const char* const* envp);

    enum class ArgOutcome { Ok, Unrecognized };
    // Reads argv[1..]. An unrecognized name gives Unrecognized with the
    // argument in `bad`; a malformed argument is BadFlag; a name with no
    // value after it is MissingValue.
    Result<ArgOutcome> commandLinePass(int argc, const char* const* argv, std::string* bad);

    std::optional<std::string_view> getOption(std::string_view name) const;
    bool getOptionBool(std::string_view name) const;
    const std::vector<std::string>& list(std::string_view name) const;

    // Sets a value as if it came from the command line (tests, defaults).
    void set(std::string_view name, std::string_view value);
    void deinit();

  private:
    std::vector<std::pair<std::string, std::string>> single_;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists_;
};

// The value of `name` in `envp` (entries "NAME=value"), or nullptr when
// unset; a variable set to "" gives "".
const char* findEnv(const char* const* envp, std::string_view name);

// "otel-exporter-otlp-traces-endpoint" -> "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT".
std::string envName(std::string_view option);

// true for "true" and for binary texts of value 1 ("1", "01"); false for
// everything else, "TRUE", "yes" and "10" included.
bool optionTextIsTrue(std::string_view text);

// Registers the server's options in their fixed order.
void registerServerOptions(OptionMap& options);

// The process's options, owned by main.
OptionMap& options();

}  // namespace mk
