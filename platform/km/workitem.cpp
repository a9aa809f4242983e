// I/O work items: routines run on the delayed work queue at PASSIVE_LEVEL, with the device
// object kept alive until the routine returns.
#include "io_internal.h"

struct _IO_WORKITEM {
    PDEVICE_OBJECT device = nullptr;
    bool queued = false;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
    auto* item = new IO_WORKITEM;
    item->device = deviceObject;
    km::Kernel::Get().Track(km::Resource::WorkItem, item,
                            "work item of " + km::DescribeDevice(deviceObject));
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM workItem, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
    {
        std::lock_guard<std::mutex> guard(km::IoManager::Get().Lock());
        if (workItem->queued)
            sim::Fail(sim::rule::kInvalidCall,
                      "IoQueueWorkItem of a work item that is already queued");
        workItem->queued = true;
    }
    PDEVICE_OBJECT device = workItem->device;
    ObReferenceObject(device);
    km::Kernel::Get().QueueWork([workItem, routine, context, device] {
        {
            std::lock_guard<std::mutex> guard(km::IoManager::Get().Lock());
            workItem->queued = false; // the routine may queue it again, or free it
        }
        routine(device, context);
        ObDereferenceObject(device);
    });
}

void IoFreeWorkItem(PIO_WORKITEM workItem) {
    {
        std::lock_guard<std::mutex> guard(km::IoManager::Get().Lock());
        if (workItem->queued)
            sim::Fail(sim::rule::kInvalidCall,
                      "IoFreeWorkItem of a work item that is still queued");
    }
    km::Kernel::Get().Untrack(km::Resource::WorkItem, workItem);
    delete workItem;
}
