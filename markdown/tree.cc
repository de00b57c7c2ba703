// tree.cc: node operations of the Markdown document tree.
#include "markdown/tree.h"

#include "support/error.h"

namespace mk {

// Builds, relinks and releases nodes of a tree in which a parent holds its first and last child
// and siblings link both ways. A node from newNode starts detached; appendChild overwrites its
// links as they stand, while the two insert functions unlink it first. Each node carries its
// memory resource, which freeNode uses to release it.
std::string_view kindName(MarkdownNodeKind kind) {
    // Indexed by enumerator value, so the order must follow MarkdownNodeKind; a missing last name
    // would compile and give an empty view.
    static constexpr std::string_view kNames[kMarkdownNodeKinds] = {
        "Document",  "BlockQuote", "List",      "Item",       "CodeBlock", "HtmlBlock",
        "Paragraph", "Heading",    "ThematicBreak", "Table",  "TableRow",  "TableCell",
        "Text",      "SoftBreak",  "LineBreak", "Code",       "HtmlInline", "Emph",
        "Strong",    "Strikethrough", "Link",   "Image",
    };
    auto i = static_cast<unsigned>(kind);
    if (i >= kMarkdownNodeKinds) panic("markdown node kind out of range");
    return kNames[i];
}

MarkdownNode* newNode(std::pmr::memory_resource* mem, MarkdownNodeKind kind) {
    std::pmr::polymorphic_allocator<MarkdownNode> alloc(mem);
    MarkdownNode* n = alloc.new_object<MarkdownNode>(mem, kind);
    // url(), title() and alignments() dereference `extra` unchecked, so a kind that uses them must
    // be listed here.
    if (kind == MarkdownNodeKind::Link || kind == MarkdownNodeKind::Image || kind == MarkdownNodeKind::CodeBlock ||
        kind == MarkdownNodeKind::Table) {
        try {
            n->extra = std::pmr::polymorphic_allocator<MarkdownNodeExtra>(mem).new_object<MarkdownNodeExtra>(mem);
        } catch (...) {
            // Nobody else holds the node yet, so it is released before the exception goes on.
            alloc.delete_object(n);
            throw;
        }
    }
    return n;
}

// `child` must be detached: its former neighbours are not updated.
void appendChild(MarkdownNode* parent, MarkdownNode* child) {
    child->parent = parent;
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last) parent->last->next = child;
    else parent->first = child;
    parent->last = child;
}

void unlinkNode(MarkdownNode* node) {
    if (node->prev) node->prev->next = node->next;
    else if (node->parent) node->parent->first = node->next;
    if (node->next) node->next->prev = node->prev;
    else if (node->parent) node->parent->last = node->prev;
    node->parent = node->prev = node->next = nullptr;
}

void insertAfter(MarkdownNode* anchor, MarkdownNode* node) {
    // Comes before anchor's links are read: with siblings A, B and B moved after A, `after` would
    // otherwise be B, linking B to itself.
    unlinkNode(node);
    MarkdownNode* parent = anchor->parent;
    MarkdownNode* after = anchor->next;
    if (after) MK_ASSERT(after->prev == anchor);
    else MK_ASSERT(!parent || parent->last == anchor);
    node->parent = parent;
    node->prev = anchor;
    node->next = after;
    anchor->next = node;
    if (after) after->prev = node;
    else if (parent) parent->last = node;
}

void insertBefore(MarkdownNode* anchor, MarkdownNode* node) {
    unlinkNode(node);
    MarkdownNode* parent = anchor->parent;
    MarkdownNode* before = anchor->prev;
    if (before) MK_ASSERT(before->next == anchor);
    else MK_ASSERT(!parent || parent->first == anchor);
    node->parent = parent;
    node->next = anchor;
    node->prev = before;
    anchor->prev = node;
    if (before) before->next = node;
    else if (parent) parent->first = node;
}

void freeNode(MarkdownNode* node) {
    // The nodes still to release form one chain through their `next` links:
    // a released node's children are spliced in front of the rest, so no
    // stack is needed however deep the tree is.
    node->next = nullptr;
    MarkdownNode* todo = node;
    while (todo) {
        MarkdownNode* n = todo;
        todo = n->next;
        if (n->first) {
            // With A, B pending and A holding C, the chain becomes C, B.
            n->last->next = todo;
            todo = n->first;
        }
        if (n->extra) std::pmr::polymorphic_allocator<MarkdownNodeExtra>(n->alloc).delete_object(n->extra);
        // Takes the resource out of the node before the node is destroyed.
        std::pmr::polymorphic_allocator<MarkdownNode> alloc(n->alloc);
        alloc.delete_object(n);
    }
}

}  // namespace mk
