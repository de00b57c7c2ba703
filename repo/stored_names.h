// stored_names.h: what start-up says about repository names an earlier
// build stored and the forms refuse now.
//
// Such rows stay served as they are, so that nobody loses a repository at an
// upgrade; the line is for the operator, since only each owner may rename
// their own. (Pairs of which one takes the other's Git address are named by
// warnStoredAddressClashes, repo/repo_names.h.)
#pragma once

#include "support/error.h"

namespace mk {

// A warning naming each stored repository whose first segment the router
// answers itself, ahead of any repository (siteAnswersFirstSegment,
// public/static_routes.h): a repository "theme.css", whose address gives
// the site's style sheet, or one below "robots.txt" or "-", whose pages
// nobody reaches. Only a database error is an error.
Status warnStoredNamesTheSiteAnswers();

}  // namespace mk
