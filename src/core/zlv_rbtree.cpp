// zlv_rbtree.cpp -- insertion, deletion and in-order walk of the intrusive
// red-black tree, and the two generic insert handlers.
//
// The tree allocates nothing: nodes live in their owners' records, and a
// missing child points at the tree's sentinel so the hot paths need no null
// tests. The sentinel is written during deletion (its parent link carries the
// fix-up walk upwards), which is why one sentinel serves one tree only.
#include "core/zlv_core.h"

// Insertion hangs a red leaf through a handler and then climbs, recolouring and rotating until no
// red node has a red parent. Deletion splices one node out and, if a black one left its place,
// climbs from the gap to even out the black counts. Both rely on the two rotations, which change
// shape but neither key order nor colours, so callers recolour around them. The tree must have
// been initialised first, so that the root and missing children are the black sentinel. Nothing
// here takes a lock.
static inline void zlv_rbtree_left_rotate(zlv_rbtree_node_t **root, zlv_rbtree_node_t *sentinel,
                                          zlv_rbtree_node_t *node);
static inline void zlv_rbtree_right_rotate(zlv_rbtree_node_t **root, zlv_rbtree_node_t *sentinel,
                                           zlv_rbtree_node_t *node);

void
zlv_rbtree_insert(zlv_rbtree_t *tree, zlv_rbtree_node_t *node)
{
    // A shared tree has no handler of its own; its owner names one.
    assert(tree->insert != nullptr);

    zlv_rbtree_insert_with(tree, node, tree->insert);
}

// The handler runs only on a non-empty tree and must leave the node red, with its parent set and
// both children at the sentinel; the loop below starts from that state.
void
zlv_rbtree_insert_with(zlv_rbtree_t *tree, zlv_rbtree_node_t *node, zlv_rbtree_insert_pt insert)
{
    zlv_rbtree_node_t **root = &tree->root;
    zlv_rbtree_node_t *sentinel = tree->sentinel;

    // A handler descends from a real node, so the first node is placed here without calling it.
    if (*root == sentinel) {
        node->parent = nullptr;
        node->left = sentinel;
        node->right = sentinel;
        zlv_rbt_black(node);
        *root = node;
        return;
    }

    insert(*root, node, sentinel);

    // Re-balance: a red node must not have a red parent.
    while (node != *root && zlv_rbt_is_red(node->parent)) {
        zlv_rbtree_node_t *parent = node->parent;
        // The grandparent exists: the parent is red and the root is black, so the parent is not
        // the root.
        zlv_rbtree_node_t *grand = parent->parent;

        if (parent == grand->left) {
            zlv_rbtree_node_t *uncle = grand->right;

            // With a red uncle, recolouring keeps the black counts equal but may put the red
            // grandparent under another red node, so the check resumes there. A missing uncle is
            // the black sentinel and leads to the rotations.
            if (zlv_rbt_is_red(uncle)) {
                zlv_rbt_black(parent);
                zlv_rbt_black(uncle);
                zlv_rbt_red(grand);
                node = grand;
                continue;
            }

            if (node == parent->right) {
                node = parent;
                zlv_rbtree_left_rotate(root, sentinel, node);
            }

            zlv_rbt_black(node->parent);
            zlv_rbt_red(node->parent->parent);
            zlv_rbtree_right_rotate(root, sentinel, node->parent->parent);

        } else {
            zlv_rbtree_node_t *uncle = grand->left;

            if (zlv_rbt_is_red(uncle)) {
                zlv_rbt_black(parent);
                zlv_rbt_black(uncle);
                zlv_rbt_red(grand);
                node = grand;
                continue;
            }

            if (node == parent->left) {
                node = parent;
                zlv_rbtree_right_rotate(root, sentinel, node);
            }

            zlv_rbt_black(node->parent);
            zlv_rbt_red(node->parent->parent);
            zlv_rbtree_left_rotate(root, sentinel, node->parent->parent);
        }
    }

    // Recolouring may have reached the root; blackening it adds one black to every path alike.
    zlv_rbt_black(*root);
}

void
zlv_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                        zlv_rbtree_node_t *sentinel)
{
    // Equal keys go right, so an in-order walk sees them in insertion order.
    zlv_rbtree_insert_walk(temp, node, sentinel, [](zlv_rbtree_node_t *n, zlv_rbtree_node_t *t) {
        return n->key < t->key;
    });
}

void
zlv_rbtree_insert_timer_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                              zlv_rbtree_node_t *sentinel)
{
    // Timer keys are millisecond clocks that may wrap: compare by the signed
    // difference, which stays right across the wrap as long as the timers
    // lie within half the key range of each other.
    zlv_rbtree_insert_walk(temp, node, sentinel, [](zlv_rbtree_node_t *n, zlv_rbtree_node_t *t) {
        // With t at 2^64 - 10 and n at 5, the difference is 15, so n goes right as the later timer
        // although its key is smaller.
        return (zlv_rbtree_key_int_t) (n->key - t->key) < 0;
    });
}

// The node must be linked in this tree, as no search is made. With two children, its in-order
// successor is relinked into its place; keys are not copied, because each node is part of its
// owner's record. The removed node ends with null links and key 0.
void
zlv_rbtree_delete(zlv_rbtree_t *tree, zlv_rbtree_node_t *node)
{
    zlv_rbtree_node_t **root = &tree->root;
    zlv_rbtree_node_t *sentinel = tree->sentinel;
    zlv_rbtree_node_t *subst, *temp;

    assert(node != sentinel);

    if (node->left == sentinel) {
        temp = node->right;
        subst = node;
    } else if (node->right == sentinel) {
        temp = node->left;
        subst = node;
    } else {
        // The successor has no left child, so its right child, possibly the sentinel, can take its
        // place.
        subst = zlv_rbtree_min(node->right, sentinel);
        temp = subst->right;
    }

    // This holds only when the removed node is the root and has at most one child; if it has none,
    // the sentinel becomes the root and the tree is empty.
    if (subst == *root) {
        // The replacement would keep a link to the removed node; the root's
        // parent is null by definition.
        *root = temp;
        temp->parent = nullptr;
        zlv_rbt_black(temp);

        node->left = nullptr;
        node->right = nullptr;
        node->parent = nullptr;
        node->key = 0;
        return;
    }

    // Read before the successor takes over the removed node's colour: what matters is the colour
    // that leaves the successor's old position.
    bool red = zlv_rbt_is_red(subst);

    if (subst == subst->parent->left) {
        subst->parent->left = temp;
    } else {
        subst->parent->right = temp;
    }

    if (subst == node) {
        temp->parent = subst->parent;

    } else {
        // A successor directly below the removed node moves up and stays the parent of temp; its
        // old parent link would lead to the node being removed.
        if (subst->parent == node) {
            temp->parent = subst;
        } else {
            temp->parent = subst->parent;
        }

        subst->left = node->left;
        // If the successor was the direct right child, this link was already redirected to temp
        // above, so the successor does not become its own child.
        subst->right = node->right;
        subst->parent = node->parent;
        zlv_rbt_copy_color(subst, node);

        if (node == *root) {
            *root = subst;
        } else if (node == node->parent->left) {
            node->parent->left = subst;
        } else {
            node->parent->right = subst;
        }

        if (subst->left != sentinel) {
            subst->left->parent = subst;
        }
        if (subst->right != sentinel) {
            subst->right->parent = subst;
        }
    }

    node->left = nullptr;
    node->right = nullptr;
    node->parent = nullptr;
    node->key = 0;

    if (red) {
        return;
    }

    // A black node went out: restore equal black heights from temp upwards.
    while (temp != *root && zlv_rbt_is_black(temp)) {
        if (temp == temp->parent->left) {
            // The sibling is a real node, since temp's side is one black short and the other side
            // must hold at least one.
            zlv_rbtree_node_t *w = temp->parent->right;

            // A red sibling is rotated up so that temp gets a black one, the old sibling's near
            // child; hence the second read.
            if (zlv_rbt_is_red(w)) {
                zlv_rbt_black(w);
                zlv_rbt_red(temp->parent);
                zlv_rbtree_left_rotate(root, sentinel, temp->parent);
                w = temp->parent->right;
            }

            // Reddening the sibling makes both sides equally short and passes the shortage to the
            // parent. If the parent is red, the loop stops and the final blackening makes up for
            // it.
            if (zlv_rbt_is_black(w->left) && zlv_rbt_is_black(w->right)) {
                zlv_rbt_red(w);
                temp = temp->parent;

            } else {
                // Only the near child is red here; this rotation moves the red to the far side,
                // where the last rotation needs it.
                if (zlv_rbt_is_black(w->right)) {
                    zlv_rbt_black(w->left);
                    zlv_rbt_red(w);
                    zlv_rbtree_right_rotate(root, sentinel, w);
                    w = temp->parent->right;
                }

                // The sibling takes the parent's colour and place, giving temp's side one more
                // black while the far side keeps its count. Setting temp to the root then ends the
                // loop.
                zlv_rbt_copy_color(w, temp->parent);
                zlv_rbt_black(temp->parent);
                zlv_rbt_black(w->right);
                zlv_rbtree_left_rotate(root, sentinel, temp->parent);
                temp = *root;
            }

        } else {
            // Mirror image of the branch above, with left and right exchanged.
            zlv_rbtree_node_t *w = temp->parent->left;

            if (zlv_rbt_is_red(w)) {
                zlv_rbt_black(w);
                zlv_rbt_red(temp->parent);
                zlv_rbtree_right_rotate(root, sentinel, temp->parent);
                w = temp->parent->left;
            }

            if (zlv_rbt_is_black(w->left) && zlv_rbt_is_black(w->right)) {
                zlv_rbt_red(w);
                temp = temp->parent;

            } else {
                if (zlv_rbt_is_black(w->left)) {
                    zlv_rbt_black(w->right);
                    zlv_rbt_red(w);
                    zlv_rbtree_left_rotate(root, sentinel, w);
                    w = temp->parent->left;
                }

                zlv_rbt_copy_color(w, temp->parent);
                zlv_rbt_black(temp->parent);
                zlv_rbt_black(w->left);
                zlv_rbtree_right_rotate(root, sentinel, temp->parent);
                temp = *root;
            }
        }
    }

    zlv_rbt_black(temp);
}

// Lifts the right child, which must not be the sentinel, above the node. With node 10, right child
// 20 and its left child 15, 20 ends on top, 10 becomes its left child and 15 the right child of
// 10.
static inline void
zlv_rbtree_left_rotate(zlv_rbtree_node_t **root, zlv_rbtree_node_t *sentinel,
                       zlv_rbtree_node_t *node)
{
    zlv_rbtree_node_t *temp = node->right;

    node->right = temp->left;
    // The sentinel's parent must stay untouched: during deletion temp may be the sentinel, and the
    // fix-up still reads its parent after rotating.
    if (temp->left != sentinel) {
        temp->left->parent = node;
    }

    temp->parent = node->parent;

    // The root is tested first because its parent is null.
    if (node == *root) {
        *root = temp;
    } else if (node == node->parent->left) {
        node->parent->left = temp;
    } else {
        node->parent->right = temp;
    }

    temp->left = node;
    node->parent = temp;
}

// Mirror of the left rotation; the left child must not be the sentinel.
static inline void
zlv_rbtree_right_rotate(zlv_rbtree_node_t **root, zlv_rbtree_node_t *sentinel,
                        zlv_rbtree_node_t *node)
{
    zlv_rbtree_node_t *temp = node->left;

    node->left = temp->right;
    if (temp->right != sentinel) {
        temp->right->parent = node;
    }

    temp->parent = node->parent;

    if (node == *root) {
        *root = temp;
    } else if (node == node->parent->right) {
        node->parent->right = temp;
    } else {
        node->parent->left = temp;
    }

    temp->right = node;
    node->parent = temp;
}

// Returns null after the last node. When deleting during a walk, fetch the successor first, since
// deletion clears the links used here.
zlv_rbtree_node_t *
zlv_rbtree_next(zlv_rbtree_t *tree, zlv_rbtree_node_t *node)
{
    zlv_rbtree_node_t *sentinel = tree->sentinel;

    if (node->right != sentinel) {
        return zlv_rbtree_min(node->right, sentinel);
    }

    zlv_rbtree_node_t *root = tree->root;

    for (;;) {
        zlv_rbtree_node_t *parent = node->parent;

        if (node == root) {
            return nullptr;
        }
        // Climbing from a left child reaches the next larger node; from a right child the parent
        // was already passed. With root 20 over 10 and 30, 10 yields 20, while 30 climbs to the
        // root and yields null.
        if (node == parent->left) {
            return parent;
        }
        node = parent;
    }
}
