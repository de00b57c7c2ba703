// highlight.cc: the file-name rules of the highlighter's languages.
#include "pages/highlight.h"

namespace mk {

namespace {

// Picks a grammar name for a path by trying rules in a fixed order, the first match winning.
// highlightLanguage cuts the path down to its last component, looks up the text from the last dot
// in the suffix table, then the whole name in the name table, and ends with two special cases.
// Both tables are constants built from string literals, so there is no state to set up and a
// returned view stays valid after the path is gone.
struct SuffixRule {
    std::string_view suffix;  // begins with "." and holds no other "."
    std::string_view language;
};

// A suffix listed here wins over the name rules. "nginx.conf", "CMakeLists.txt" and "meson.build"
// reach kNames because ".conf", ".txt" and ".build" are absent; adding one of those would hide the
// matching name.
constexpr SuffixRule kSuffixes[] = {
    {".sh", "bash"},          {".bash", "bash"},      {".css", "css"},         {".scss", "scss"},
    {".fs", "fsharp"},        {".cs", "c-sharp"},     {".go", "go"},           {".html", "html"},
    {".java", "java"},        {".js", "javascript"},  {".mjs", "javascript"},  {".cjs", "javascript"},
    {".json", "json"},        {".jsonc", "json"},     {".jl", "julia"},        {".kt", "kotlin"},
    {".md", "markdown"},      {".nix", "nix"},        {".php", "php"},         {".ps", "postscript"},
    {".ps1", "powershell"},   {".py", "python"},      {".rb", "ruby"},         {".rs", "rust"},
    {".sql", "sql"},          {".svelte", "svelte"},  {".swift", "swift"},     {".tla", "tlaplus"},
    {".toml", "toml"},        {".tsx", "tsx"},        {".jsx", "tsx"},         {".ts", "typescript"},
    {".typ", "typst"},        {".ua", "uiua"},        {".vb", "vb"},           {".sv", "verilog"},
    {".vhdl", "vhdl"},        {".vim", "vim"},        {".vue", "vue"},         {".xml", "xml"},
    {".svg", "xml"},          {".yaml", "yaml"},      {".yml", "yaml"},        {".bat", "batch"},
    {".zsh", "zsh"},          {".c", "c"},            {".h", "c"},             {".cpp", "cpp"},
    {".hpp", "cpp"},          {".cc", "cpp"},         {".adoc", "asciidoc"},   {".awk", "awk"},
    {".cmake", "cmake"},      {".clj", "clojure"},    {".cbl", "cobol"},       {".d", "d"},
    {".dart", "dart"},        {".dockerfile", "dockerfile"}, {".hs", "haskell"}, {".hlsl", "hlsl"},
    {".ini", "ini"},          {".lean", "lean"},      {".lua", "lua"},         {".mm", "objc"},
    {".groovy", "groovy"},    {".graphql", "graphql"}, {".elm", "elm"},        {".ex", "elixir"},
    {".diff", "diff"},        {".patch", "diff"},     {".dts", "devicetree"},  {".fish", "fish"},
    {".el", "elisp"},         {".idr", "idris"},      {".gleam", "gleam"},     {".adb", "ada"},
    {".erl", "erlang"},       {".ninja", "ninja"},    {".scm", "scheme"},      {".r", "r"},
    {".scala", "scala"},      {".odin", "odin"},      {".just", "just"},       {".kdl", "kdl"},
    {".make", "make"},        {".proto", "proto"},
};

struct NameRule {
    std::string_view name;
    std::string_view language;
};

// Compared with letter case, so "Makefile" gives "make" while "makefile" gives nothing.
constexpr NameRule kNames[] = {
    {"Dockerfile", "dockerfile"}, {"CMakeLists.txt", "cmake"},        {"meson.build", "meson"},
    {"Caddyfile", "caddy"},       {"nginx.conf", "nginx"},            {".gitattributes", "gitattributes"},
    {"Makefile", "make"},
};

// Changes A to Z alone and ignores the locale; the bytes of a UTF-8 name pass through as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Equal lengths are settled first, which keeps the index below within both texts.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

}  // namespace

std::optional<std::string_view> highlightLanguage(std::string_view path) {
    const size_t slash = path.rfind('/');
    // A path ending in "/" leaves an empty base, which matches no rule and ends as nullopt.
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);

    // Every suffix is one "." and what follows it, so only the text from the
    // last "." can match (the whole name when it is a bare suffix: ".sh").
    const size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        // "a.test.ts" is looked up as ".ts", and "x.tar.gz" as ".gz", which is not listed and
        // falls through to the name rules.
        const std::string_view suffix = base.substr(dot);
        for (const SuffixRule& r : kSuffixes)
            if (equalIgnoringAsciiCase(suffix, r.suffix)) return r.language;
    }
    for (const NameRule& r : kNames)
        if (base == r.name) return r.language;
    if (equalIgnoringAsciiCase(base, "justfile")) return "just";
    // A prefix test, so "Kconfig.debug" counts too; "Kconfig.sh" has already gone to bash by its
    // suffix.
    if (base.starts_with("Kconfig")) return "kconfig";
    return std::nullopt;
}

}  // namespace mk
