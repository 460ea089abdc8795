#pragma once

// Circular doubly linked lists (the link is embedded in the element) and singly linked
// lists of items.

#include "stack/runtime/types.h"

typedef struct OI_LIST_ELEM {
    struct OI_LIST_ELEM* next;
    struct OI_LIST_ELEM* prev;
} OI_LIST_ELEM;

void OI_List_Init(OI_LIST_ELEM* head);
// Inserts element before node (at the tail when node is the head).
void OI_List_AddTail(OI_LIST_ELEM* element, OI_LIST_ELEM* node);
// Unlinks element when its neighbours point back at it; otherwise logs and changes nothing.
void OI_List_Remove(OI_LIST_ELEM* element);
OI_LIST_ELEM* OI_List_RemoveHead(OI_LIST_ELEM* head);
OI_BOOL OI_List_IsEmpty(const OI_LIST_ELEM* head);

typedef void (*OI_SLIST_COPY)(void* destination, const void* source, OI_UINT32 length);
typedef void (*OI_SLIST_FREE)(void* item);
typedef OI_INT (*OI_SLIST_COMPARE)(const void* listItem, const void* newItem);

typedef struct OI_SLIST_NODE {
    void* item;
    struct OI_SLIST_NODE* next;
} OI_SLIST_NODE;

typedef struct {
    OI_SLIST_COPY copy;
    OI_SLIST_FREE free;
    OI_SLIST_NODE* head;
    OI_SLIST_NODE* tail;
    OI_UINT32 count;
} OI_SLIST;

OI_SLIST* OI_SList_Create(OI_SLIST_COPY copy, OI_SLIST_FREE free);
void OI_SList_Destroy(OI_SLIST* list);
void OI_SList_Clear(OI_SLIST* list);
void OI_SList_AddHead(OI_SLIST* list, const void* item, OI_UINT32 length);
void OI_SList_AddTail(OI_SLIST* list, const void* item, OI_UINT32 length);
void OI_SList_InsertSorted(OI_SLIST* list, const void* item, OI_UINT32 length, OI_SLIST_COMPARE compare);
void* OI_SList_PeekHead(const OI_SLIST* list);
void* OI_SList_RemoveHead(OI_SLIST* list, OI_BOOL freeItem);
OI_UINT32 OI_SList_Count(const OI_SLIST* list);
OI_SLIST_NODE* OI_SList_First(const OI_SLIST* list);
OI_BOOL OI_SList_Next(OI_SLIST_NODE** cursor);
void* OI_SList_NodeItem(const OI_SLIST_NODE* node);
void OI_SList_MoveToHead(OI_SLIST* list, OI_SLIST_NODE* node);
void OI_SList_RemoveNode(OI_SLIST* list, OI_SLIST_NODE* node, OI_BOOL freeItem);
void OI_SList_Truncate(OI_SLIST* list, OI_SLIST_NODE* node, OI_BOOL freeItem);
