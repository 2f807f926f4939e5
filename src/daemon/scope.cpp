/*
 * Builds, trims and evaluates the tree of search scopes that hangs from top_scope.
 * scope_apply_change looks up the entity a command names and hands a template of it to scope_add
 * or scope_remove; adding creates the nodes down to one searcher per selected signal, numbers it
 * and puts it in the search queue. Once a scope is set, scope_evaluate runs down the tree and
 * gives the nodes a match_state and a query, either made there or borrowed from the parent. The
 * queue and searcher_state point at the same nodes, so the removal paths take searchers out of
 * both before freeing them.
 */
#include "daemon/scope.h"

#include "daemon/signal_ref.h"
#include "daemon/zoq_match.h"
#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/searcher.h"
#include "foundation/genalloc.h"
#include "runloop/daemon_output.h"
#include "storage/read/zoq_read.h"

scope_node top_scope;
scope_state_t scope_state;

// Structural violations of the tree are fatal; text is the expression the
// report names.
#define SCOPE_ASSERT_TEXT(cond, text)                                                                                  \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            search_assert_fail(true, text, __FILE__, __LINE__);                                                       \
    } while (0)
// Reports the condition's own source text; SCOPE_ASSERT_TEXT serves where the reported wording
// differs from the code, as in unlink_child. The do/while form lets either macro stand unbraced
// before an else, which add_entry relies on.
#define SCOPE_ASSERT(cond) SCOPE_ASSERT_TEXT(cond, #cond)

// Frees the query a node made; forgets one it shares.
static void release_query(scope_node *node) {
    if (node->query && node->query_owned) {
        ZOQSearch_FreeQuery(node->query);
        gen_free_hook(node->query);
    }
    // Both fields are cleared in either case, so a second release of the same node finds null and
    // does nothing.
    node->query = nullptr;
    node->query_owned = 0;
}

// Frees one node; a searcher first gives back what its walk holds.
static void free_node(scope_node *node) {
    release_query(node);
    if (node->scope_type == SCOPE_SIGNAL)
        ZOQSearch_ResetWalk(node);
    gen_free_hook(node);
}

// The range test comes first because mask has just 16 bits: kind 16 or above is never selected. A
// mask of 0x000C selects kinds 2 and 3.
static bool has_kind(uint16_t mask, uint32_t kind) { return kind < 16 && (mask >> kind) & 1u; }

// Makes an address space or task node and links it at the tail at once, so siblings stand in the
// order they were added. Searchers don't come through here: add_signal allocates them and
// scope_add links them.
static scope_node *new_node(uint8_t type, void *entity, scope_node *parent) {
    auto *n = static_cast<scope_node *>(gen_calloc_hook(1, sizeof(scope_node)));
    n->scope_type = type;
    n->scope.entity = entity;
    n->parent = parent;
    llist_append_tail(&parent->children, &parent->tail, n);
    return n;
}

// Compares entity pointers only, not node types, and returns the first hit.
static scope_node *find_child(scope_node *parent, const void *entity) {
    for (llist_node *l = parent->children; l; l = l->next) {
        auto *c = static_cast<scope_node *>(l->data);
        if (c->scope.entity == entity)
            return c;
    }
    return nullptr;
}

// Unlinks child from parent's list, keeping the tail right.
static void unlink_child(scope_node *parent, scope_node *child) {
    llist_node *l = llist_find(parent->children, child);
    if (!l)
        return;
    // A cell without a successor must be the tail; anything else means the list and its tail
    // pointer have drifted apart.
    if (!l->next)
        SCOPE_ASSERT_TEXT(l == parent->tail, "sub == from->tail");
    // The new tail is taken while the cell is still linked. With A, B, C and C going, the tail
    // becomes B; a stale tail would send the next append to a removed cell.
    if (l == parent->tail)
        parent->tail = l->prev;
    parent->children = llist_remove_node(parent->children, l);
}

// A signal becomes a searcher under the task node task.
static void add_signal(ZOQ_Signal *signal, uint32_t record_index, scope_node *task) {
    auto *n = static_cast<scope_node *>(gen_calloc_hook(1, sizeof(scope_node)));
    n->scope_type = SCOPE_SIGNAL;
    n->scope.entity = signal;
    n->record_index = record_index;
    // The mask and dedupe arguments are zero because scope_add doesn't read them for a signal; the
    // kind was already tested by add_entry.
    scope_add(n, 0, task, 0);
}

// Makes the task node for one entry and a searcher for each of its records whose type is in mask.
// Cores hang directly from the set, other classes from an address space. With dedupe, an entry
// already present keeps its searchers as they are, even if mask names further kinds.
static void add_entry(dataset_entry *entry, uint16_t mask, scope_node *addto, uint8_t dedupe) {
    if (entry->entry_class == DATASET_CORE)
        SCOPE_ASSERT(addto->scope_type == 3);
    else
        SCOPE_ASSERT(addto->scope_type == 2);
    if (dedupe && find_child(addto, entry))
        return;
    // Made before the records are looked at, so an entry with no matching record still gets a node
    // without searchers. With record types 2, empty, 3 and mask 0x0008, one searcher is added,
    // with record_index 2.
    scope_node *task = new_node(SCOPE_TASK, entry, addto);
    for (uint32_t i = 0; i < entry->record_count; i++) {
        ZOQ_Signal *signal = entry->records[i];
        // Empty slots (a missing signal of a task, a missing level) get no searcher.
        if (signal && has_kind(mask, signal->type))
            add_signal(signal, i, task);
    }
    // The task_fee signals go under the status entry's own node, so for these searchers
    // record_index counts in fee->records and not in entry->records.
    dataset_entry *fee = entry->task_fee;
    if (entry->entry_class == DATASET_STATUS && fee && has_kind(mask, 4)) {
        for (uint32_t i = 0; i < fee->record_count; i++) {
            if (fee->records[i])
                add_signal(fee->records[i], i, task);
        }
    }
}

static void add_list(const dataset_list &list, uint16_t mask, scope_node *vas_node, uint8_t dedupe) {
    for (uint32_t i = 0; i < list.count; i++)
        add_entry(list.items[i], mask, vas_node, dedupe);
}

static void add_vas(dataset_vas *vas, uint16_t mask, scope_node *addto, uint8_t dedupe) {
    SCOPE_ASSERT(addto->scope_type == 3);
    scope_node *node = dedupe ? find_child(addto, vas) : nullptr;
    // Looking for duplicates below is needed only when the address space node was already there; a
    // new node has no children to find.
    uint8_t group_dedupe = node != nullptr;
    if (!node)
        node = new_node(SCOPE_VAS, vas, addto);
    // Marks the address space as added as a whole; removing one of its entries clears the mark
    // again.
    node->expanded = 1;
    if (has_kind(mask, 0))
        add_list(vas->vars, mask, node, group_dedupe);
    // Either kind brings in the task list once, and add_entry then picks the records by type. Kind
    // 4 has no list of its own here: it comes in with the status entries.
    if (has_kind(mask, 2) || has_kind(mask, 3))
        add_list(vas->tasks, mask, node, group_dedupe);
    if (has_kind(mask, 5))
        add_list(vas->strings, mask, node, group_dedupe);
    if (has_kind(mask, 8))
        add_list(vas->stacks, mask, node, group_dedupe);
    if (has_kind(mask, 9))
        add_list(vas->generics, mask, node, group_dedupe);
}

void scope_add(scope_node *node, uint16_t kind_mask, scope_node *addto, uint8_t dedupe) {
    switch (node->scope_type) {
    case SCOPE_SIGNAL: {
        SCOPE_ASSERT(addto->scope_type == 1);
        // The ordinal and links are set before searchq_push_back, since the ordinal ranks
        // searchers with equal times.
        node->ordinal = scope_state.scope_next_ordinal++;
        node->parent = addto;
        node->children = nullptr;
        node->tail = nullptr;
        // Keeps a node that already hangs under addto from being linked twice, which would free it
        // twice later.
        if (!llist_find(addto->children, node))
            llist_append_tail(&addto->children, &addto->tail, node);
        const auto *signal = static_cast<const ZOQ_Signal *>(node->scope.entity);
        // scope_unqueue subtracts the same recordCount, with the same null test, so the sum stays
        // in step with the searchers in the tree.
        scope_state.scope_total_entries += signal ? signal->recordCount : 0;
        searchq_push_back(node);
        break;
    }
    case SCOPE_TASK: {
        auto *entry = static_cast<dataset_entry *>(node->scope.entity);
        if (entry->entry_class != DATASET_CORE && addto->scope_type == SCOPE_SET) {
            // A task added to the set goes under the node of its address space.
            if (!entry->vas)
                return;
            // Without dedupe a new address space node is made unconditionally; scope_apply_change
            // passes 0 only while the tree is empty, so no second node for the same address space
            // arises.
            scope_node *vas_node = dedupe ? find_child(addto, entry->vas) : nullptr;
            addto = vas_node ? vas_node : new_node(SCOPE_VAS, entry->vas, addto);
        }
        add_entry(entry, kind_mask, addto, dedupe);
        break;
    }
    case SCOPE_VAS:
        add_vas(static_cast<dataset_vas *>(node->scope.entity), kind_mask, addto, dedupe);
        break;
    case SCOPE_SET: {
        SCOPE_ASSERT_TEXT(addto == &top_scope && top_scope.scope.set == node->scope.set,
                          "addto == &top_scope && top_scope.scope.set == scope->scope.set");
        dataset *set = node->scope.set;
        top_scope.expanded = 1;
        // A mask of 0x0006 adds the cores and then, with 0x0004 left over, the address spaces;
        // 0x0002 stops after the cores.
        if (has_kind(kind_mask, 1))
            for (uint32_t i = 0; i < set->core_count; i++)
                add_entry(set->cores[i], kind_mask, addto, dedupe);
        // A mask of nothing but the core kind finds nothing in address spaces.
        if ((kind_mask & ~(1u << 1)) != 0)
            for (uint32_t i = 0; i < set->vas_count; i++)
                add_vas(set->vases[i], kind_mask, addto, dedupe);
        break;
    }
    default:
        SCOPE_ASSERT(node->scope_type <= 3);
    }
}

// The caller must unlink task_node from its parent or drop the parent's list itself, as this frees
// the node without touching that list. Ordinals of the freed searchers are not handed out again
// until scope_take_down_set restarts the count.
void scope_unqueue(scope_node *task_node) {
    SCOPE_ASSERT_TEXT(task_node->scope_type == 1, "scope->scope_type == 1");
    for (llist_node *l = task_node->children; l; l = l->next) {
        auto *s = static_cast<scope_node *>(l->data);
        searchq_remove_searcher(s);
        // The result searcher may be the one about to be freed, so the pointer is dropped first.
        if (searcher_state.result_searcher == s)
            searcher_state.result_searcher = nullptr;
        const auto *signal = static_cast<const ZOQ_Signal *>(s->scope.entity);
        scope_state.scope_total_entries -= signal ? signal->recordCount : 0;
        // Frees the node but not the list cell, so the loop can still read l->next; the cells go
        // together after the loop.
        free_node(s);
    }
    llist_free(task_node->children);
    free_node(task_node);
}

static void remove_from_vas(dataset_entry *entry, scope_node *vas_node) {
    scope_node *task = find_child(vas_node, entry);
    if (!task)
        return;
    unlink_child(vas_node, task);
    scope_unqueue(task);
    // The address space node stays in the tree even when its last entry has gone.
    vas_node->expanded = 0;
}

void scope_remove(scope_node *node, scope_node *from) {
    // An address space as from is the second step of removing a non-core entry: the SCOPE_TASK
    // case below finds the address space node under the set and calls back with it.
    if (from->scope_type == SCOPE_VAS) {
        SCOPE_ASSERT_TEXT(node->scope_type == 1, "scope->scope_type == 1");
        remove_from_vas(static_cast<dataset_entry *>(node->scope.entity), from);
        return;
    }
    switch (node->scope_type) {
    case SCOPE_SET:
        scope_take_down_set();
        break;
    case SCOPE_TASK: {
        auto *entry = static_cast<dataset_entry *>(node->scope.entity);
        // Cleared before the lookup, so the set no longer counts as whole even when the entry
        // turns out not to be there.
        from->expanded = 0;
        if (entry->entry_class == DATASET_CORE) {
            scope_node *task = find_child(from, entry);
            if (task) {
                unlink_child(from, task);
                scope_unqueue(task);
            }
        } else if (scope_node *vas_node = entry->vas ? find_child(from, entry->vas) : nullptr) {
            scope_remove(node, vas_node);
        }
        break;
    }
    case SCOPE_VAS: {
        scope_node *vas_node = find_child(from, node->scope.entity);
        if (vas_node) {
            unlink_child(from, vas_node);
            for (llist_node *l = vas_node->children; l; l = l->next)
                scope_unqueue(static_cast<scope_node *>(l->data));
            llist_free(vas_node->children);
            free_node(vas_node);
        }
        from->expanded = 0;
        break;
    }
    default:
        break;
    }
}

// Works bottom up: a child's own subtree goes before the child. The queue must already be empty,
// because searchers are freed here without being taken out of it.
static void free_descendants(scope_node *node) {
    for (llist_node *l = node->children; l; l = l->next) {
        auto *c = static_cast<scope_node *>(l->data);
        free_descendants(c);
        free_node(c);
    }
    llist_free(node->children);
    node->children = nullptr;
    node->tail = nullptr;
}

void scope_free(scope_node *node, uint8_t free_queries) {
    if (free_queries)
        release_query(node);
    // The queue and searcher_state are emptied before the nodes they point at are freed. If
    // free_queries is 0, node's own query survives while those of its descendants still go with
    // them.
    searchq_clear();
    searcher_state.result_searcher = nullptr;
    searcher_state.current = nullptr;
    free_descendants(node);
}

// The tree, the queue membership and each match_state stay as they are; scope_evaluate must run
// again to give the nodes new queries.
void searchers_reset(scope_node *top) {
    for (uint64_t i = 0; i < searchq_count(); i++) {
        scope_node *s = searchq_at(i);
        s->position = 0;
        s->has_match = 0;
        s->value = ZOQ_Value{};
        ZOQSearch_ResetWalk(s);
    }
    for (llist_node *l = top->children; l; l = l->next)
        scope_free_query(static_cast<scope_node *>(l->data), top->query);
    release_query(top);
}

// A borrowed pointer is just forgotten, so a query that several nodes share is freed once, by its
// owner. The order of parent and child doesn't matter, since a borrowed query is never read here.
void scope_free_query(scope_node *node, search_query *shared) {
    if (shared != nullptr && node->query == shared && !node->query_owned)
        node->query = nullptr;
    else
        release_query(node);
    for (llist_node *l = node->children; l; l = l->next)
        scope_free_query(static_cast<scope_node *>(l->data), nullptr);
}

// The combined mask a node of the given type and entry class must meet.
static uint64_t combined_mask(const scope_node *node, const search_query *q) {
    // Each level asks only for the masks that something below it can meet. With function_mask 0x4,
    // status_mask 0x1 and core_mask 0x8, the set gets 0xD and an address space 0x5. Searchers keep
    // the value already in the query.
    switch (node->scope_type) {
    case SCOPE_SET:
        return q->function_mask | q->status_mask | q->core_mask;
    case SCOPE_VAS:
        return q->function_mask | q->status_mask;
    case SCOPE_TASK: {
        const auto *entry = static_cast<const dataset_entry *>(node->scope.entity);
        switch (entry->entry_class) {
        case DATASET_STATUS:
            return q->status_mask | q->function_mask | q->text_mask;
        case DATASET_CORE:
            return q->core_mask;
        case DATASET_FEE:
            return q->function_mask | q->text_mask;
        case DATASET_STRING:
        case DATASET_STACK:
            return q->text_mask;
        case DATASET_VAR:
        case DATASET_GENERIC:
            return 0;
        default:
            search_assert_fail(true, "0", __FILE__, __LINE__);
            return 0;
        }
    }
    default:
        return q->combined;
    }
}

static search_query *copy_query(const search_query *from) {
    auto *q = static_cast<search_query *>(gen_calloc_hook(1, sizeof(search_query)));
    if (from) {
        *q = *from;
        // The struct copy also took over the list pointer. It is cleared and the ids are
        // duplicated, so that this query and the one it came from can be freed independently. A
        // null from gives a zero-filled query.
        q->functions = nullptr;
        llist_node *tail = nullptr;
        for (llist_node *l = from->functions; l; l = l->next) {
            auto *id = static_cast<uint64_t *>(gen_calloc_hook(1, sizeof(uint64_t)));
            *id = *static_cast<const uint64_t *>(l->data);
            llist_append_tail(&q->functions, &tail, id);
        }
    }
    return q;
}

// Runs parent before child, since a child's state depends on its parent's. The first case that
// applies decides: parent ruled out, task skipped, parent's query inherited, regex, or masks
// computed afresh. The return value can exceed the node's own state: if the set is at 1, one
// address space at 0 and another at 2, the set keeps 1 but the call returns 2.
uint32_t scope_evaluate(scope_node *node, uint8_t *may_match, search_query *parent_query) {
    search_request *r = &searcher_state.request;
    release_query(node);
    dataset_entry *task = nullptr;
    dataset_vas *vas = nullptr;
    if (node->scope_type == SCOPE_TASK) {
        task = static_cast<dataset_entry *>(node->scope.entity);
        vas = task->vas;
    } else if (node->scope_type == SCOPE_VAS) {
        vas = static_cast<dataset_vas *>(node->scope.entity);
    }
    scope_node *parent = node->parent;
    if (parent && parent->match_state == 0) {
        node->match_state = 0;
    } else if (task && task->skip) {
        // Tested before inheritance, so a skipped task stays at 0 even under a parent in state 2,
        // and its searchers follow it.
        node->match_state = 0;
    } else if (parent_query && parent && parent->match_state == 2) {
        node->match_state = 2;
        node->query = parent_query;
        node->query_owned = 0;
    } else if (r->regex) {
        // A regex gets no masks: tasks and signals may always match, while the set and address
        // spaces stay undecided so that their children are still judged one by one.
        node->match_state = (node->scope_type == SCOPE_TASK || node->scope_type == SCOPE_SIGNAL) ? 2 : 1;
    } else {
        search_query *q = copy_query(parent_query);
        node->match_state = ZOQSearch_ComputeMasks(q, r, may_match, top_scope.scope.set, vas, task, node);
        if (node->match_state == 2)
            q->combined = combined_mask(node, q);
        // An undecided node keeps its masks too, for its children to start
        // from (see the children's loop below).
        if (node->match_state != 0) {
            node->query = q;
            node->query_owned = 1;
        } else {
            ZOQSearch_FreeQuery(q);
            gen_free_hook(q);
        }
    }
    uint32_t result = node->match_state;
    search_query *use = r->regex ? nullptr : node->query;
    for (llist_node *l = node->children; l; l = l->next) {
        auto *child = static_cast<scope_node *>(l->data);
        // Below an undecided set only the cores start from the set's masks
        // (their core mask is made there, and a kind mask of Core and another
        // kind would otherwise leave them with none); address spaces start
        // afresh, since the set's all-ones enumeration mask would stop every
        // call-stack page from being skipped. Below an undecided address
        // space the tasks start from its function masks.
        search_query *pass = use;
        if (node->match_state == 1 && node->scope_type == SCOPE_SET && child->scope_type != SCOPE_TASK)
            pass = nullptr;
        // The loop doesn't stop at the first 2, because the remaining children need their
        // match_state and query renewed too.
        if (scope_evaluate(child, may_match, pass) == 2)
            result = 2;
    }
    return result;
}

// The counters restart with the tree, so the next searcher gets ordinal 0. top_scope itself is
// static and stays; its own query is freed with the others.
void scope_take_down_set() {
    scope_state.scope_total_entries = 0;
    scope_state.scope_next_ordinal = 0;
    scope_free(&top_scope, 1);
    top_scope.expanded = 0;
    // The set may be about to be destroyed: nothing keeps pointing into it.
    top_scope.scope.entity = nullptr;
}

// The entry a "sigid" names: in the address space, the last of its string
// variables, call stacks, tasks, variables, stacks and generics with that
// first id; without the address space, the core with it.
static dataset_entry *find_signal_entry(dataset *set, uint64_t signal_id, dataset_vas *vas) {
    dataset_entry *found = nullptr;
    if (vas) {
        const dataset_list *lists[] = {&vas->strings, &vas->fees, &vas->tasks, &vas->vars, &vas->stacks,
                                       &vas->generics};
        // The loops run on after a hit, so a later list overrides an earlier one: if a task and a
        // variable share the id, the variable is returned. The core search below takes the first
        // hit instead.
        for (const dataset_list *list : lists)
            for (uint32_t i = 0; i < list->count; i++)
                if (list->items[i]->id_a == signal_id)
                    found = list->items[i];
        return found;
    }
    for (uint32_t i = 0; i < set->core_count; i++)
        if (set->cores[i]->id_a == signal_id)
            return set->cores[i];
    return nullptr;
}

// Returns vas_count, one past the last index, when vas is not in the set.
static uint32_t vas_index(const dataset *set, const dataset_vas *vas) {
    for (uint32_t i = 0; i < set->vas_count; i++)
        if (set->vases[i] == vas)
            return i;
    return set->vas_count;
}

void scope_apply_change(dataset *set, const scope_change *change) {
    void *entity = nullptr;
    switch (change->kind) {
    case 1: {
        dataset_vas *vas = dataset_find_vas(set, change->vas_id);
        auto *entry = find_signal_entry(set, change->signal_id, vas);
        // Name indexes are built when something comes into scope, not on removal, and here just
        // for the entry's own address space.
        if (entry && !change->remove && entry->vas)
            ZOQSearch_BuildNameIndex(set, vas_index(set, entry->vas));
        entity = entry;
        break;
    }
    case 2: {
        dataset_vas *vas = dataset_find_vas(set, change->vas_id);
        if (vas && !change->remove)
            ZOQSearch_BuildNameIndex(set, vas_index(set, vas));
        entity = vas;
        break;
    }
    case 3:
        if (!change->remove)
            for (uint32_t i = 0; i < set->vas_count; i++)
                ZOQSearch_BuildNameIndex(set, i);
        entity = set;
        break;
    default:
        return;
    }
    // Checked before anything is taken down, so a command naming an unknown entity leaves the
    // current scope in place.
    if (!entity)
        return;
    scope_node tmpl{};
    // Change kinds 1 to 3 equal SCOPE_TASK, SCOPE_VAS and SCOPE_SET, so the number carries over
    // directly; a kind 1 change works on the whole entry, not a single searcher. The template may
    // live on the stack because for these types scope_add makes its own nodes.
    tmpl.scope_type = static_cast<uint8_t>(change->kind);
    tmpl.scope.entity = entity;
    if (change->remove) {
        scope_remove(&tmpl, &top_scope);
        return;
    }
    // Without add the new scope replaces the old one, and the filter page counts restart with it.
    if (!change->add) {
        scope_take_down_set();
        daemon_state.filter_pages_total = 0;
        daemon_state.filter_pages_saved = 0;
    }
    // Set again after the take-down, which nulls the pointer; scope_add asserts that top_scope
    // names the same set as the template.
    top_scope.scope_type = SCOPE_SET;
    top_scope.scope.set = set;
    scope_add(&tmpl, change->kind_mask, &top_scope, top_scope.children != nullptr);
}
