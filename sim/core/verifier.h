// Verifier failures: a broken kernel rule fails the run at once, naming the rule.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sim {

// Rule names, as reported; tests match on them.
namespace rule {
inline constexpr const char* kIrqlWait = "IRQL_WAIT_AT_DISPATCH";
inline constexpr const char* kIrqlPageablePool = "IRQL_PAGEABLE_POOL_AT_DISPATCH";
inline constexpr const char* kIrqlLowerInvalid = "IRQL_LOWER_INVALID";
inline constexpr const char* kSpinLockNotHeld = "SPINLOCK_RELEASE_NOT_HELD";
inline constexpr const char* kSpinLockWrongIrql = "SPINLOCK_RELEASE_WRONG_IRQL";
inline constexpr const char* kSpinLockRecursive = "SPINLOCK_ACQUIRE_RECURSIVE";
inline constexpr const char* kMutexNotOwner = "MUTEX_RELEASE_NOT_OWNER";
inline constexpr const char* kSemaphoreLimit = "SEMAPHORE_LIMIT_EXCEEDED";
inline constexpr const char* kIrpDoubleComplete = "IRP_COMPLETED_TWICE";
inline constexpr const char* kIrpCompletePending = "IRP_COMPLETED_WITH_STATUS_PENDING";
inline constexpr const char* kIrpPendingAtRemoval = "IRP_PENDING_AT_REMOVAL";
inline constexpr const char* kIrpLeak = "IRP_LEAK";
inline constexpr const char* kPoolDoubleFree = "POOL_DOUBLE_FREE";
inline constexpr const char* kPoolWrongTag = "POOL_FREE_WRONG_TAG";
inline constexpr const char* kPoolLeak = "POOL_LEAK_AT_UNLOAD";
inline constexpr const char* kLookasideLeak = "LOOKASIDE_LEAK_AT_UNLOAD";
inline constexpr const char* kThreadLeak = "THREAD_RUNNING_AT_UNLOAD";
inline constexpr const char* kWorkItemLeak = "WORK_ITEM_LEAK_AT_UNLOAD";
inline constexpr const char* kHandleLeak = "HANDLE_LEAK_AT_UNLOAD";
inline constexpr const char* kHandleInvalid = "HANDLE_INVALID";
inline constexpr const char* kUrbNeverCompleted = "URB_NEVER_COMPLETED";
inline constexpr const char* kDpcQueuedAtUnload = "DPC_QUEUED_AT_UNLOAD";
inline constexpr const char* kTimerSetAtUnload = "TIMER_SET_AT_UNLOAD";
inline constexpr const char* kNotSimThread = "CALL_FROM_NON_SIM_THREAD";
inline constexpr const char* kDeadlock = "DEADLOCK";
inline constexpr const char* kTimeLimit = "VIRTUAL_TIME_LIMIT";
inline constexpr const char* kInvalidCall = "INVALID_CALL";
} // namespace rule

// Reports the broken rule and ends the process (tests observe it as a death). A machine's
// trace sink is printed first when one is registered.
[[noreturn]] void Fail(std::string_view rule, const std::string& detail);

// Extra text printed before the process ends (the trace sink of the live machine).
void SetFailureContext(std::function<std::string()> context);

} // namespace sim
