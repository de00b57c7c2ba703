// provider_page.h: the template helper of the identity-provider selection
// page (src/provider_select.vimo).
//
//   style({##provider_select_style})   the page's own short style sheet
//
// The sheet is written as it stands: the template language escapes every
// literal, and a style element's text is not markup, so "body > div" would
// reach the browser as "body &GT; div".
#pragma once

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

Status provider_select_style(Writer& w);

}  // namespace mk::vimo
