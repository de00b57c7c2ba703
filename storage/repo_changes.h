// repo_changes.h: the count of stored changes to the repositories, by which
// every server on one database knows that its repository map is behind.
//
// Each server builds its map from the rows and the directories they name,
// and several servers may share one database. The count lives in the
// database, where all of them read it: the table "repositories_changes"
// holds one row (id 1) with the column "count". Triggers on "repositories"
// raise it inside the transaction of the change itself, so no writer (an
// older server, an operator's sqlite3 included) can store a change the
// count misses, and no reader sees the count without the change:
//
//   insert, delete        always, once per row
//   update                once per row, when it sets any column but
//                         "last_updated" (to a new value or not)
//
// "last_updated" alone moves nothing: it says when, not what, and the map
// holds none of it. What the rows do not show (a directory made after its
// row, a HEAD a push moved) is told with noteRepositoryChanged() or
// noteMirrorChanged(). Only the difference of the count matters, never its
// value.
//
// Each raise also logs what it was for, under the count it raised to, in
// "repositories_changes_log": the row's id ("repository"), or a mirror's
// folder name ("mirror"). A server whose map is behind reads there which
// repositories to read again, rather than all of them. The log keeps the
// last 4096 changes; a count raised without a log row (by an older build)
// or further back than that says only that something changed.
//
// A count row an operator removed is made again by the next change, at a
// random count with the log emptied, so that no server takes it for the
// count it built from: each builds its map whole once.
//
// A note of a moved HEAD stores, in the same transaction, the HEAD it was
// for in "repositories_heads" (one row per repository: its row id and an
// empty "mirror", or 0 and a mirror's folder name). A server learns of a
// change from the count only while it runs: one started after a note was
// refused (a lock held elsewhere, a full disk) reads the new HEAD itself
// and would never know that the servers running before it do not. Every
// reader of HEAD compares it with the stored one, and a difference is a
// note some server owes, which that reader stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.h"

namespace mk {

// Makes the table, its row and the triggers exist, in one write
// transaction, so that servers starting together do it one at a time. The
// update trigger watches the columns "repositories" has now (a column a
// later build adds is watched from its first start); an existing trigger
// with the same text is left alone, and the count is never reset. Call
// after the repositories table is complete.
Status createRepositoriesChanges();

// The count as stored now; 0 when the row is missing. Cheap enough for
// every request: while no connection to the database has committed
// anything since this thread's last read (its wal-index header says so), the
// count it read then; otherwise one step of a statement it keeps prepared.
Result<uint64_t> repositoriesChangeCount();

// Raises the count by one for a change to what the map shows that no row
// records: of the repository of row `rowId`, or of the mirror whose folder
// is `dirName`. With `head` (the commit HEAD stands for as 40 hex digits,
// "" for none), the repository's stored HEAD becomes it in the same
// transaction.
Status noteRepositoryChanged(uint64_t rowId, std::optional<std::string_view> head = std::nullopt);
Status noteMirrorChanged(std::string_view dirName, std::optional<std::string_view> head = std::nullopt);

// The HEAD the last note with one stored for a repository (as `head`
// above); none when no note of this build stored one. Owned repositories by
// row id, mirrors by folder name.
struct StoredHeads {
    std::unordered_map<uint64_t, std::string> rows;
    std::unordered_map<std::string, std::string> mirrors;
};
Result<StoredHeads> allStoredHeads();
Result<std::optional<std::string>> storedHeadOfRow(uint64_t rowId);
Result<std::optional<std::string>> storedHeadOfMirror(std::string_view dirName);

// What the log says changed after the count `after` up to `upTo`.
struct StoredChanges {
    // False when the log does not hold every change of the range: the map
    // must then be built whole.
    bool complete = false;
    std::vector<uint64_t> rows;         // ids, ascending, each once
    std::vector<std::string> mirrors;   // folder names, each once
};
Result<StoredChanges> changesBetween(uint64_t after, uint64_t upTo);

}  // namespace mk
