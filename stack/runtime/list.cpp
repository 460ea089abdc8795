// Circular and singly linked lists.

#include "stack/runtime/list.h"

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

void OI_List_Init(OI_LIST_ELEM* head) { head->next = head->prev = head; }

void OI_List_AddTail(OI_LIST_ELEM* element, OI_LIST_ELEM* node) {
    element->next = node;
    element->prev = node->prev;
    node->prev->next = element;
    node->prev = element;
}

void OI_List_Remove(OI_LIST_ELEM* element) {
    if (!element || !element->prev || !element->next || element->prev->next != element ||
        element->next->prev != element) {
        OI_LOG_ERROR(OI_MODULE_SUPPORT, OI_STATUS_NONE, "Attempt to delete element not in list");
        return;
    }
    element->prev->next = element->next;
    element->next->prev = element->prev;
}

OI_LIST_ELEM* OI_List_RemoveHead(OI_LIST_ELEM* head) {
    if (head->next == head) return nullptr;
    OI_LIST_ELEM* first = head->next;
    OI_List_Remove(first);
    return first;
}

OI_BOOL OI_List_IsEmpty(const OI_LIST_ELEM* head) { return head->next == head ? TRUE : FALSE; }

// ---- Singly linked lists --------------------------------------------------------------

namespace {

OI_SLIST_NODE* newNode(OI_SLIST* list, const void* item, OI_UINT32 length) {
    OI_SLIST_NODE* node = static_cast<OI_SLIST_NODE*>(OI_Malloc(sizeof(OI_SLIST_NODE)));
    if (!node) return nullptr;
    node->next = nullptr;
    if (list->copy) {
        void* copy = OI_Malloc(length ? length : 1);
        if (!copy) {
            OI_Free(node);
            return nullptr;
        }
        list->copy(copy, item, length);
        node->item = copy;
    } else {
        node->item = const_cast<void*>(item);
    }
    return node;
}

// Releases a node; the item goes to the free function when asked, and a copy made by the
// list is always released with it.
void dropNode(OI_SLIST* list, OI_SLIST_NODE* node, bool freeItem) {
    if (freeItem && list->free) list->free(node->item);
    else if (list->copy) OI_Free(node->item);
    OI_Free(node);
}

OI_SLIST_NODE* predecessor(const OI_SLIST* list, const OI_SLIST_NODE* node, bool* found) {
    OI_SLIST_NODE* prev = nullptr;
    for (OI_SLIST_NODE* n = list->head; n; prev = n, n = n->next) {
        if (n == node) {
            *found = true;
            return prev;
        }
    }
    *found = false;
    return nullptr;
}

}  // namespace

OI_SLIST* OI_SList_Create(OI_SLIST_COPY copy, OI_SLIST_FREE free) {
    OI_SLIST* list = static_cast<OI_SLIST*>(OI_Calloc(sizeof(OI_SLIST)));
    if (!list) return nullptr;
    list->copy = copy;
    list->free = free;
    return list;
}

void OI_SList_Clear(OI_SLIST* list) {
    if (!list) return;
    OI_SLIST_NODE* n = list->head;
    while (n) {
        OI_SLIST_NODE* next = n->next;
        dropNode(list, n, true);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
}

void OI_SList_Destroy(OI_SLIST* list) {
    if (!list) return;
    OI_SList_Clear(list);
    OI_Free(list);
}

void OI_SList_AddHead(OI_SLIST* list, const void* item, OI_UINT32 length) {
    if (!list) return;
    OI_SLIST_NODE* node = newNode(list, item, length);
    if (!node) return;
    node->next = list->head;
    list->head = node;
    if (!list->tail) list->tail = node;
    ++list->count;
}

void OI_SList_AddTail(OI_SLIST* list, const void* item, OI_UINT32 length) {
    if (!list) return;
    OI_SLIST_NODE* node = newNode(list, item, length);
    if (!node) return;
    if (list->tail) list->tail->next = node;
    else list->head = node;
    list->tail = node;
    ++list->count;
}

void OI_SList_InsertSorted(OI_SLIST* list, const void* item, OI_UINT32 length, OI_SLIST_COMPARE compare) {
    if (!list || !compare) return;
    OI_SLIST_NODE* prev = nullptr;
    for (OI_SLIST_NODE* n = list->head; n; prev = n, n = n->next) {
        OI_INT c = compare(n->item, item);
        if (c < 0) continue;
        if (c == 0) return;
        OI_SLIST_NODE* node = newNode(list, item, length);
        if (!node) return;
        node->next = n;
        if (prev) prev->next = node;
        else list->head = node;
        ++list->count;
        return;
    }
    OI_SList_AddTail(list, item, length);
}

void* OI_SList_PeekHead(const OI_SLIST* list) { return list && list->head ? list->head->item : nullptr; }

void* OI_SList_RemoveHead(OI_SLIST* list, OI_BOOL freeItem) {
    if (!list || !list->head) return nullptr;
    OI_SLIST_NODE* node = list->head;
    void* item = node->item;
    list->head = node->next;
    if (!list->head) list->tail = nullptr;
    --list->count;
    if (freeItem) {
        if (list->free) list->free(item);
        else if (list->copy) OI_Free(item);
    }
    OI_Free(node);
    return item;
}

OI_UINT32 OI_SList_Count(const OI_SLIST* list) { return list ? list->count : 0; }

OI_SLIST_NODE* OI_SList_First(const OI_SLIST* list) { return list ? list->head : nullptr; }

OI_BOOL OI_SList_Next(OI_SLIST_NODE** cursor) {
    if (!cursor || !*cursor) return FALSE;
    *cursor = (*cursor)->next;
    return *cursor ? TRUE : FALSE;
}

void* OI_SList_NodeItem(const OI_SLIST_NODE* node) { return node ? node->item : nullptr; }

void OI_SList_MoveToHead(OI_SLIST* list, OI_SLIST_NODE* node) {
    if (!list || !node || list->head == node) return;
    bool found;
    OI_SLIST_NODE* prev = predecessor(list, node, &found);
    if (!found) return;
    prev->next = node->next;
    if (list->tail == node) list->tail = prev;
    node->next = list->head;
    list->head = node;
}

void OI_SList_RemoveNode(OI_SLIST* list, OI_SLIST_NODE* node, OI_BOOL freeItem) {
    if (!list || !node) return;
    bool found;
    OI_SLIST_NODE* prev = predecessor(list, node, &found);
    if (!found) return;
    if (prev) prev->next = node->next;
    else list->head = node->next;
    if (list->tail == node) list->tail = prev;
    --list->count;
    dropNode(list, node, freeItem);
}

void OI_SList_Truncate(OI_SLIST* list, OI_SLIST_NODE* node, OI_BOOL freeItem) {
    if (!list || !node) return;
    if (node == list->head) {
        OI_SList_Clear(list);
        return;
    }
    bool found;
    OI_SLIST_NODE* prev = predecessor(list, node, &found);
    if (!found) return;
    prev->next = nullptr;
    list->tail = prev;
    while (node) {
        OI_SLIST_NODE* next = node->next;
        --list->count;
        dropNode(list, node, freeItem);
        node = next;
    }
}
