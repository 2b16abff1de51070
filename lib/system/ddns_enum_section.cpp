// Section list of the dynamic-DNS configuration file.
#include <cstdlib>
#include <cstring>

#include "core/file.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/sz_list.h"
#include "system/ddns.h"

// Reads the section names of szFile into a linked list at *ppList and returns their count. *ppList
// is cleared first, so it is null on any failure. Nodes are pushed at the head, so the list runs
// in reverse: sections A, B, C give C, B, A. Free the list with XETODDNSFreeSectionList.
int XETODDNSEnumSection(const char *szFile, XetoDDNSSection **ppList) {
    CORA_CHECK_ARG(nullptr != szFile, -1);
    CORA_CHECK_ARG(nullptr != ppList, -1);
    *ppList = nullptr;

    SzList *names = CORASzListAlloc(512);
    if (names == nullptr) return -1;
    const int count = CORAFileEnumSection(szFile, &names);
    if (count < 0) {
        CORASzListFree(names);
        return -1;
    }
    XetoDDNSSection *head = nullptr;
    for (int i = 0; i < count; ++i) {
        auto *node = static_cast<XetoDDNSSection *>(std::calloc(1, sizeof(XetoDDNSSection)));
        if (node == nullptr) {
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            XETODDNSFreeSectionList(head);
            CORASzListFree(names);
            return -1;
        }
        const char *name = CORASzListGet(names, i);
        // The node is zeroed by calloc and at most size - 1 bytes are copied, so a long name is
        // cut and still ends in a NUL.
        std::strncpy(node->szName, name, sizeof node->szName - 1);
        node->pNext = head;
        head = node;
    }
    CORASzListFree(names);
    *ppList = head;
    return count;
}

void XETODDNSFreeSectionList(XetoDDNSSection *pList) {
    while (pList != nullptr) {
        XetoDDNSSection *next = pList->pNext;
        std::free(pList);
        pList = next;
    }
}
