// The height-balanced tree over the areas of a large address space.
//
// Areas never overlap, so an area's end may move without disturbing the order.

#include "area.h"

namespace {

using tree_link = vm_area_struct*;
using side = tree_link vm_area_struct::*;

// Sides are member pointers, so that one rotation serves both mirror images.
constexpr side left = &vm_area_struct::tree_left;
constexpr side right = &vm_area_struct::tree_right;

// The links from the root down to a change.
struct tree_path {
    // Even max_area_count areas, 65536, make a balanced tree of at most 22 levels; descend()
    // relies on that.
    tree_link* links[42];
    size_t depth = 0;

    tree_link& descend(tree_link& from, side toward)
    {
        // The link is recorded rather than the node, because a rotation has to change what the
        // parent points to.
        links[depth++] = &from;
        return from->*toward;
    }
};

int height(const vm_area_struct* node)
{
    return node ? node->tree_height : 0;
}

void update_height(vm_area_struct& node)
{
    node.tree_height = max(height(node.tree_left), height(node.tree_right)) + 1;
}

// The child on the `rising` side takes its parent's place.
void rotate(tree_link& link, side rising, side sinking)
{
    vm_area_struct* parent = link;
    link = parent->*rising;
    // The subtree between the two nodes changes sides: it hangs below the old parent, which itself
    // goes down. The parent's height must be updated first, as the new top's depends on it.
    parent->*rising = exchange(link->*sinking, parent);
    update_height(*parent);
    update_height(*link);
}

void shorten(tree_link& link, side heavy, side light)
{
    tree_link& child = link->*heavy;
    // If the inner grandchild is the taller one, a single rotation would only move the lean to the
    // other side, so it is first turned outward.
    if (height(child->*light) > height(child->*heavy))
        rotate(child, light, heavy);
    rotate(link, heavy, light);
}

void rebalance_vma_tree(tree_path& path)
{
    while (path.depth) {
        tree_link& link = *path.links[--path.depth];
        int old_height = link->tree_height;
        int lean = height(link->tree_left) - height(link->tree_right);
        if (lean > 1)
            shorten(link, left, right);
        else if (lean < -1)
            shorten(link, right, left);
        else
            update_height(*link);
        // With its height unchanged, this subtree looks the same to its ancestors, and they need
        // no work.
        if (link->tree_height == old_height)
            return;
    }
}

} // namespace

area_neighbours insert_vma_tree_node(vm_area_struct& area, vm_area_struct*& root)
{
    area_neighbours neighbours;
    tree_path path;
    tree_link* link = &root;
    while (vm_area_struct* node = *link) {
        // The last node passed on each side is the neighbour on that side. Areas do not overlap,
        // so comparing ends is enough.
        bool goes_before = area.end < node->end;
        (goes_before ? neighbours.after : neighbours.before) = node;
        link = &path.descend(*link, goes_before ? left : right);
    }
    area.tree_left = area.tree_right = nullptr;
    area.tree_height = 1;
    *link = &area;
    rebalance_vma_tree(path);
    return neighbours;
}

void remove_vma_tree_node(vm_area_struct& area, vm_area_struct*& root)
{
    tree_path path;
    tree_link* place = &root;
    while (*place != &area)
        place = &path.descend(*place, area.end < (*place)->end ? left : right);

    if (!area.tree_left) {
        *place = area.tree_right;
        return rebalance_vma_tree(path);
    }

    // The area just before it, which has no right child, takes its place.
    tree_link* link = &path.descend(*place, left);
    // If the descent goes on, the entry at this index is the address of the removed area's own
    // left link. It is replaced below by the heir's, or rebalancing would write into the removed
    // record.
    size_t below_place = path.depth;
    while ((*link)->tree_right)
        link = &path.descend(*link, right);
    vm_area_struct& heir = **link;
    *link = heir.tree_left;
    heir.tree_left = area.tree_left;
    heir.tree_right = area.tree_right;
    // Rebalancing compares with the old height of this place, so the heir takes it over.
    heir.tree_height = area.tree_height;
    *place = &heir;
    path.links[below_place] = &heir.tree_left;
    rebalance_vma_tree(path);
}

void build_vma_tree(mm_struct& mm)
{
    mm.area_tree = nullptr;
    for (vm_area_struct& area : mm.areas())
        insert_vma_tree_node(area, mm.area_tree);
}
