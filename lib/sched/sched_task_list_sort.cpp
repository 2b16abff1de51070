// Sorting a task list by any key of the parameter table.
//
// The order is that of repeated exchange passes (adjacent records swapped
// while the first is greater), which keeps equal records in their list
// order; a stable sort gives the same order in n log n, so a list of ten
// thousand tasks sorts as fast as a short one grows. Descending order is the
// ascending array relinked backwards.
#include <algorithm>
#include <new>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "sched/sched.h"
#include "sched_param.h"

int XETOSchedTaskListSort(XETO_SCHED_TASK **ppHead, const char *szKey, int order) {
    CORA_CHECK_ARG(nullptr != ppHead, -1);
    CORA_CHECK_ARG(nullptr != szKey, -1);
    const xeto::sched::ParmRow *row = xeto::sched::ParmFind(szKey);
    if (row == nullptr) return -1;
    std::vector<XETO_SCHED_TASK *> tasks;
    try {
        for (XETO_SCHED_TASK *t = *ppHead; t != nullptr; t = t->next) tasks.push_back(t);
        std::stable_sort(tasks.begin(), tasks.end(),
                         [row](const XETO_SCHED_TASK *a, const XETO_SCHED_TASK *b) {
                             return xeto::sched::ParmCompare(*row, a, b) < 0;
                         });
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    if (order != 1) std::reverse(tasks.begin(), tasks.end());
    XETO_SCHED_TASK *head = nullptr;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        (*it)->next = head;
        head = *it;
    }
    *ppHead = head;
    return 0;
}
