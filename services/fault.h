// fault.h: the test builds' fault seam, as it is asked for. VELTRA_FAULT
// names a call and a failure: "<call>:<n>:<code>" fails the n-th call of
// that kind (every one for n = 0) with the system's error code.

#pragma once

struct FaultAsked {
    int kind = -1;  // the call's index among the names, -1 for none
    long nth = 0;
    unsigned long code = 0;
};

// What VELTRA_FAULT asks for, with names[k] the name of call kind k.
FaultAsked fault_asked(const char* const* names, int count);
