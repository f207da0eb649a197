// zlv_rbtree.h -- intrusive red-black tree.
//
// Nodes are embedded at the start of their owners' records (timers, cached
// files, sessions in shared zones), so the tree stores nothing but links.
// The owner orders nodes through its insert handler; the sentinel belongs to
// one tree because deletion writes its parent link.
//
// A tree inside a shared zone keeps no code address: every process of the
// instance is a run of the program of its own, laid out at its own
// randomised address, so a handler stored by one process would point at
// nothing in the others. Such a tree is set up with zlv_rbtree_init_shared
// and each process inserts with zlv_rbtree_insert_with, naming its handler.
#pragma once

#include "core/zlv_config.h"

typedef uint64_t zlv_rbtree_key_t;
typedef int64_t zlv_rbtree_key_int_t;

struct zlv_rbtree_node_t {
    zlv_rbtree_key_t key;
    zlv_rbtree_node_t *left;
    zlv_rbtree_node_t *right;
    zlv_rbtree_node_t *parent;
    u_char color;
    u_char data;
};

// Nodes are embedded in records inside shared zones that every worker maps.
static_assert(sizeof(zlv_rbtree_node_t) == 40 && offsetof(zlv_rbtree_node_t, color) == 32,
              "red-black node layout");

typedef void (*zlv_rbtree_insert_pt)(zlv_rbtree_node_t *root, zlv_rbtree_node_t *node,
                                     zlv_rbtree_node_t *sentinel);
typedef zlv_rbtree_insert_pt zlv_rbtree_insert_handler_t;

struct zlv_rbtree_t {
    zlv_rbtree_node_t *root;
    zlv_rbtree_node_t *sentinel;
    zlv_rbtree_insert_pt insert;
};

#define zlv_rbt_red(node)              ((node)->color = 1)
#define zlv_rbt_black(node)            ((node)->color = 0)
#define zlv_rbt_is_red(node)           ((node)->color)
#define zlv_rbt_is_black(node)         (!zlv_rbt_is_red(node))
#define zlv_rbt_copy_color(n1, n2)     ((n1)->color = (n2)->color)
#define zlv_rbtree_sentinel_init(node) zlv_rbt_black(node)

static inline void
zlv_rbtree_init(zlv_rbtree_t *tree, zlv_rbtree_node_t *s, zlv_rbtree_insert_pt i)
{
    zlv_rbtree_sentinel_init(s);
    tree->root = s;
    tree->sentinel = s;
    tree->insert = i;
}

// A tree of a shared zone: the handler is null and comes with each insert.
static inline void
zlv_rbtree_init_shared(zlv_rbtree_t *tree, zlv_rbtree_node_t *s)
{
    zlv_rbtree_init(tree, s, nullptr);
}

// Inserts with the tree's own handler (a tree set up with zlv_rbtree_init).
void zlv_rbtree_insert(zlv_rbtree_t *tree, zlv_rbtree_node_t *node);
// Inserts with the caller's handler `insert`, whatever the tree holds.
void zlv_rbtree_insert_with(zlv_rbtree_t *tree, zlv_rbtree_node_t *node,
                            zlv_rbtree_insert_pt insert);
void zlv_rbtree_delete(zlv_rbtree_t *tree, zlv_rbtree_node_t *node);
void zlv_rbtree_insert_value(zlv_rbtree_node_t *root, zlv_rbtree_node_t *node,
                             zlv_rbtree_node_t *sentinel);
void zlv_rbtree_insert_timer_value(zlv_rbtree_node_t *root, zlv_rbtree_node_t *node,
                                   zlv_rbtree_node_t *sentinel);
zlv_rbtree_node_t *zlv_rbtree_next(zlv_rbtree_t *tree, zlv_rbtree_node_t *node);

// The insert step every handler shares: walks down from `temp` and hangs
// `node` as a red leaf where goes_left(node, temp) leads it.
template <typename GoesLeft>
inline void
zlv_rbtree_insert_walk(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                       zlv_rbtree_node_t *sentinel, GoesLeft goes_left)
{
    zlv_rbtree_node_t **p;

    for (;;) {
        p = goes_left(node, temp) ? &temp->left : &temp->right;

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    zlv_rbt_red(node);
}

// The insert step of a tree ordered by `key` whose equal keys the owner
// tells apart: left(node, temp) is true when the new node goes left of temp.
// Every keyed zone (caches, limits, sessions) shares this walk.
template <typename Left>
inline void
zlv_rbtree_insert_keyed(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                        zlv_rbtree_node_t *sentinel, Left left)
{
    zlv_rbtree_insert_walk(temp, node, sentinel, [&](zlv_rbtree_node_t *n, zlv_rbtree_node_t *t) {
        return n->key != t->key ? n->key < t->key : left(n, t);
    });
}

// The look-up of a tree kept by zlv_rbtree_insert_keyed: the node of `key`
// for which cmp(node) is 0, or null. Among equal keys cmp(node) tells where
// the sought item lies, the way the insert's `left` ordered them: negative
// left of the node, positive right of it.
template <typename Cmp>
inline zlv_rbtree_node_t *
zlv_rbtree_lookup_keyed(const zlv_rbtree_t *tree, zlv_rbtree_key_t key, Cmp cmp)
{
    zlv_rbtree_node_t *node = tree->root;
    zlv_rbtree_node_t *sentinel = tree->sentinel;

    while (node != sentinel) {
        if (key != node->key) {
            node = key < node->key ? node->left : node->right;
            continue;
        }

        auto rc = cmp(node);

        if (rc == 0) {
            return node;
        }

        node = rc < 0 ? node->left : node->right;
    }

    return nullptr;
}

static inline zlv_rbtree_node_t *
zlv_rbtree_min(zlv_rbtree_node_t *node, zlv_rbtree_node_t *sentinel)
{
    while (node->left != sentinel) {
        node = node->left;
    }
    return node;
}
