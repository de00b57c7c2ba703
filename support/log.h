// log.h: the server's log, one line per message on standard error.
//
// A line is the level ("error", "warning", "info", "debug"), the scope in
// parentheses when there is one, ": " and the text:
//
//   error(oauth): GET 'https://example.org/x': 404
//   info: exiting safely...
//
// On a terminal the level word is coloured. Each line goes out in a single
// write(2), so lines from different threads never interleave.
#pragma once

#include <string_view>

#include "support/strings.h"

namespace mk::log {

enum class Level { Error, Warning, Info, Debug };

void line(Level level, std::string_view scope, std::string_view text);

// Formats the line into `buf` (no allocation, cut at its size) and writes it
// with one write(2); safe from a signal handler.
void lineRaw(Level level, std::string_view scope, std::string_view text);

template <class... P>
void error(const P&... p) { line(Level::Error, {}, strCat(p...)); }
template <class... P>
void warning(const P&... p) { line(Level::Warning, {}, strCat(p...)); }
template <class... P>
void info(const P&... p) { line(Level::Info, {}, strCat(p...)); }
template <class... P>
void debug(const P&... p) { line(Level::Debug, {}, strCat(p...)); }

template <class... P>
void errorIn(std::string_view scope, const P&... p) { line(Level::Error, scope, strCat(p...)); }
template <class... P>
void warningIn(std::string_view scope, const P&... p) { line(Level::Warning, scope, strCat(p...)); }
template <class... P>
void infoIn(std::string_view scope, const P&... p) { line(Level::Info, scope, strCat(p...)); }
template <class... P>
void debugIn(std::string_view scope, const P&... p) { line(Level::Debug, scope, strCat(p...)); }

}  // namespace mk::log
