// The dynamic-DNS client's configuration file (/etc/ddns.conf): one
// [section] per provider, holding that provider's account settings.
#pragma once

// One provider section of the file, as a node of a singly linked list.
struct XetoDDNSSection {
    char szName[16];  // the section name, cut to its first 15 bytes
    XetoDDNSSection *pNext;
};

// Lists the section names of `szFile` (every header line, duplicates
// included). The list is built by prepending, so it runs from the file's
// last section to its first. Returns the number of sections and sets
// *ppList (null for none); negative, with *ppList null, when the file
// cannot be read or memory is short. Free the list with
// XETODDNSFreeSectionList.
[[nodiscard]] int XETODDNSEnumSection(const char *szFile, XetoDDNSSection **ppList);

// Frees a list of XETODDNSEnumSection node by node; null is ignored.
void XETODDNSFreeSectionList(XetoDDNSSection *pList);
