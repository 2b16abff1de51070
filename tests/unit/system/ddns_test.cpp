// Section list of the dynamic-DNS configuration file.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/temp_dir_fixture.h"
#include "system/ddns.h"

namespace {

using DDNSEnumSection = xeto::test::TempDirTest;

// Walks the pNext chain and collects each szName in list order.
std::vector<std::string> names_of(const XetoDDNSSection *list) {
    std::vector<std::string> names;
    for (; list != nullptr; list = list->pNext) names.emplace_back(list->szName);
    return names;
}

TEST_F(DDNSEnumSection, ListsLastSectionFirstWithDuplicatesAndCutNames) {
    const std::string file = path("ddns.conf");
    std::ofstream(file) << "# providers\n[Marandel]\n\tpasswd=a\n[dnspod.com]\n\tuser=u\n"
                           "[a-provider-with-a-long-name]\n[Marandel]\n[]\n";
    XetoDDNSSection *list = nullptr;
    // The return value counts every section, including the duplicate "[Marandel]" and the empty
    // "[]". Key lines, with or without an indent, and comment lines add nothing.
    ASSERT_EQ(XETODDNSEnumSection(file.c_str(), &list), 5);
    // The list comes back newest-first: the empty section is last in the file and first in the
    // list. The long name is cut to its first 15 characters, "a-provider-with".
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"", "Marandel", "a-provider-with",
                                                        "dnspod.com", "Marandel"}));
    XETODDNSFreeSectionList(list);
}

TEST_F(DDNSEnumSection, NoSectionsGiveAnEmptyList) {
    const std::string file = path("ddns.conf");
    std::ofstream(file) << "passwd=loose\n";
    // A non-null sentinel shows that the call itself sets the pointer to null when there are no
    // sections.
    XetoDDNSSection *list = reinterpret_cast<XetoDDNSSection *>(1);
    EXPECT_EQ(XETODDNSEnumSection(file.c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(DDNSEnumSection, MissingFileAndBadArgumentsFail) {
    XetoDDNSSection *list = nullptr;
    EXPECT_LT(XETODDNSEnumSection(path("absent").c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_OPEN);
    EXPECT_LT(XETODDNSEnumSection(nullptr, &list), 0);
    EXPECT_LT(XETODDNSEnumSection(path("absent").c_str(), nullptr), 0);
    // Freeing a null list is accepted.
    XETODDNSFreeSectionList(nullptr);
}

}  // namespace
