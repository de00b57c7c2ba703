// parser.h: reads a page source into its tree.
#pragma once

#include <string_view>

#include "tools/vimoc/ast.h"

namespace vimoc {

// Parses a whole source: exactly one root element, nothing else. Throws
// CompileError at the first fault, with the place it was found.
//
// Frames: a page may be the children of a frame shared by several pages,
//
//   {#frame "account.vimo" "index3"} p("the page's own content") /frame/
//
// which reads `framesDir`/account.vimo, a source whose root element holds
// one {#content} where the page's children go. The frame is written for
// several rows (pages); inside it, {#row "index3" "user3"} ... <else> ...
// /row/ keeps its first part for the rows named and the <else> part for the
// others, among children and, without <else>, among an element's
// attributes:
//
//   body[{#row "index3"} id="page-index" hx-ext="preload" /row/
//        {#row "user3"} id="page-user" /row/](...)
//
// Rows are chosen while parsing: the generated writers hold only the row's
// markup, as if the page had been written out in full. A frame that has
// rows must name the page's row in at least one of them.
//
// Pieces: markup that several frames or pages share, {#piece "name.vimo"},
// reads `framesDir`/name.vimo, a list of children (not one root), in
// place. A piece is read in the row of what calls it (a frame, or a page's
// own content inside one) and calls no other piece. Called from a page, a
// piece that chooses by row must name the page's row.
Node parseSource(std::string_view source, const std::string& framesDir = "");

}  // namespace vimoc
