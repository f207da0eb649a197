// zlv_radix_tree.cpp -- prefix insertion, deletion and longest-prefix
// lookup over 32-bit and 128-bit keys.
//
// A prefix of n bits is the node n steps below the root; a node's value is
// ZLV_RADIX_NO_VALUE when no prefix ends there. Lookups remember the last
// value seen on the way down, which gives the longest matching prefix.
// The 128-bit walks move to the next key byte after bit 0x01 and stop after
// byte 15 whatever the nodes below say, so they never read past the key.
#include "core/zlv_core.h"

static zlv_radix_node_t *zlv_radix_alloc(zlv_radix_tree_t *tree);

zlv_radix_tree_t *
zlv_radix_tree_create(zlv_pool_t *pool, zlv_int_t preallocate)
{
    zlv_radix_tree_t *tree = (zlv_radix_tree_t *) zlv_palloc(pool, sizeof(zlv_radix_tree_t));
    if (tree == nullptr) {
        return nullptr;
    }

    tree->pool = pool;
    tree->free = nullptr;
    tree->start = nullptr;
    tree->size = 0;

    tree->root = zlv_radix_alloc(tree);
    if (tree->root == nullptr) {
        return nullptr;
    }

    tree->root->right = nullptr;
    tree->root->left = nullptr;
    tree->root->parent = nullptr;
    tree->root->value = ZLV_RADIX_NO_VALUE;

    if (preallocate == 0) {
        return tree;
    }

    // Levels 1..n hold 2^(n+1) - 2 nodes; with the root they should fill
    // (but not overflow) the first page: 126 + 1 of 128 on 4 KB pages.
    if (preallocate == -1) {
        switch (zlv_pagesize / sizeof(zlv_radix_node_t)) {
        case 128:
            preallocate = 6;
            break;
        case 256:
            preallocate = 7;
            break;
        default:
            preallocate = 8;
        }
    }

    assert(preallocate > 0 && preallocate <= 32);

    uint32_t mask = 0;
    uint32_t inc = 0x80000000;

    while (preallocate--) {
        uint32_t key = 0;
        mask >>= 1;
        mask |= 0x80000000;

        do {
            if (zlv_radix32tree_insert(tree, key, mask, ZLV_RADIX_NO_VALUE) != ZLV_OK) {
                return nullptr;
            }
            key += inc;
        } while (key);

        inc >>= 1;
    }

    return tree;
}

zlv_int_t
zlv_radix32tree_insert(zlv_radix_tree_t *tree, uint32_t key, uint32_t mask, uintptr_t value)
{
    uint32_t bit = 0x80000000;
    zlv_radix_node_t *node = tree->root;
    zlv_radix_node_t *next = tree->root;

    while (bit & mask) {
        next = (key & bit) ? node->right : node->left;
        if (next == nullptr) {
            break;
        }
        bit >>= 1;
        node = next;
    }

    if (next) {
        if (node->value != ZLV_RADIX_NO_VALUE) {
            return ZLV_BUSY;
        }
        node->value = value;
        return ZLV_OK;
    }

    while (bit & mask) {
        next = zlv_radix_alloc(tree);
        if (next == nullptr) {
            return ZLV_ERROR;
        }

        next->right = nullptr;
        next->left = nullptr;
        next->parent = node;
        next->value = ZLV_RADIX_NO_VALUE;

        if (key & bit) {
            node->right = next;
        } else {
            node->left = next;
        }

        bit >>= 1;
        node = next;
    }

    node->value = value;
    return ZLV_OK;
}

// Removes a prefix's node (found at the end of the walk) from the tree:
// a node with children only loses its value; a leaf is unlinked together
// with every ancestor left without children and value, never the root.
static zlv_int_t
zlv_radix_delete_node(zlv_radix_tree_t *tree, zlv_radix_node_t *node)
{
    if (node == nullptr || node->value == ZLV_RADIX_NO_VALUE) {
        // No such prefix. A valueless leaf (say, a preallocated one) is not
        // a prefix either, and stays where it is.
        return ZLV_ERROR;
    }

    if (node->right || node->left || node->parent == nullptr) {
        node->value = ZLV_RADIX_NO_VALUE;
        return ZLV_OK;
    }

    for (;;) {
        if (node->parent->right == node) {
            node->parent->right = nullptr;
        } else {
            node->parent->left = nullptr;
        }

        node->right = tree->free;
        tree->free = node;

        node = node->parent;

        if (node->right || node->left) {
            break;
        }
        if (node->value != ZLV_RADIX_NO_VALUE) {
            break;
        }
        if (node->parent == nullptr) {
            break;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_radix32tree_delete(zlv_radix_tree_t *tree, uint32_t key, uint32_t mask)
{
    uint32_t bit = 0x80000000;
    zlv_radix_node_t *node = tree->root;

    while (node && (bit & mask)) {
        node = (key & bit) ? node->right : node->left;
        bit >>= 1;
    }

    return zlv_radix_delete_node(tree, node);
}

uintptr_t
zlv_radix32tree_find(zlv_radix_tree_t *tree, uint32_t key)
{
    uint32_t bit = 0x80000000;
    uintptr_t value = ZLV_RADIX_NO_VALUE;
    zlv_radix_node_t *node = tree->root;

    // A /32 node is a leaf, so at most 33 nodes are visited.
    while (node) {
        if (node->value != ZLV_RADIX_NO_VALUE) {
            value = node->value;
        }
        if (bit == 0) {
            break;
        }
        node = (key & bit) ? node->right : node->left;
        bit >>= 1;
    }

    return value;
}

zlv_int_t
zlv_radix128tree_insert(zlv_radix_tree_t *tree, u_char *key, u_char *mask, uintptr_t value)
{
    zlv_uint_t i = 0;
    u_char bit = 0x80;
    zlv_radix_node_t *node = tree->root;
    zlv_radix_node_t *next = tree->root;

    while (bit & mask[i]) {
        next = (key[i] & bit) ? node->right : node->left;
        if (next == nullptr) {
            break;
        }

        bit >>= 1;
        node = next;

        if (bit == 0) {
            if (++i == 16) {
                break;
            }
            bit = 0x80;
        }
    }

    if (next) {
        if (node->value != ZLV_RADIX_NO_VALUE) {
            return ZLV_BUSY;
        }
        node->value = value;
        return ZLV_OK;
    }

    while (bit & mask[i]) {
        next = zlv_radix_alloc(tree);
        if (next == nullptr) {
            return ZLV_ERROR;
        }

        next->right = nullptr;
        next->left = nullptr;
        next->parent = node;
        next->value = ZLV_RADIX_NO_VALUE;

        if (key[i] & bit) {
            node->right = next;
        } else {
            node->left = next;
        }

        bit >>= 1;
        node = next;

        if (bit == 0) {
            if (++i == 16) {
                break;
            }
            bit = 0x80;
        }
    }

    node->value = value;
    return ZLV_OK;
}

zlv_int_t
zlv_radix128tree_delete(zlv_radix_tree_t *tree, u_char *key, u_char *mask)
{
    zlv_uint_t i = 0;
    u_char bit = 0x80;
    zlv_radix_node_t *node = tree->root;

    while (node && (bit & mask[i])) {
        node = (key[i] & bit) ? node->right : node->left;
        bit >>= 1;

        if (bit == 0) {
            if (++i == 16) {
                break;
            }
            bit = 0x80;
        }
    }

    return zlv_radix_delete_node(tree, node);
}

uintptr_t
zlv_radix128tree_find(zlv_radix_tree_t *tree, u_char *key)
{
    zlv_uint_t i = 0;
    u_char bit = 0x80;
    uintptr_t value = ZLV_RADIX_NO_VALUE;
    zlv_radix_node_t *node = tree->root;

    while (node) {
        if (node->value != ZLV_RADIX_NO_VALUE) {
            value = node->value;
        }
        if (i == 16) {
            break;
        }

        node = (key[i] & bit) ? node->right : node->left;
        bit >>= 1;

        if (bit == 0) {
            i++;
            bit = 0x80;
        }
    }

    return value;
}

static zlv_radix_node_t *
zlv_radix_alloc(zlv_radix_tree_t *tree)
{
    if (tree->free) {
        zlv_radix_node_t *p = tree->free;
        tree->free = tree->free->right;
        return p;
    }

    if (tree->size < sizeof(zlv_radix_node_t)) {
        tree->start = (char *) zlv_pmemalign(tree->pool, zlv_pagesize, zlv_pagesize);
        if (tree->start == nullptr) {
            return nullptr;
        }
        tree->size = zlv_pagesize;
    }

    zlv_radix_node_t *p = (zlv_radix_node_t *) tree->start;
    tree->start += sizeof(zlv_radix_node_t);
    tree->size -= sizeof(zlv_radix_node_t);
    return p;
}
