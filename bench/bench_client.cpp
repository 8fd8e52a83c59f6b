/*
 * Makes one benchmark transfer: measuredReading gathers the lock-step settings, tied to the
 * Stopping flag so a signal ends a reading early, and fetchMeasured runs them with a fresh client.
 */
#include "bench_client.h"

#include "bench_servers.h"

LockStep measuredReading(WaitMode mode, const std::string* expected, size_t expectedBlocks)
{
    LockStep how;
    how.Wait = mode;
    how.BlockTimeout = ReceiveTimeout;
    how.Strict = true;
    how.Expected = expected;
    how.KeepData = false;
    how.TransferLimit = TransferTimeout;
    how.Stop = &Stopping;
    how.ExpectedBlocks = expectedBlocks;
    return how;
}

Transfer fetchMeasured(uint16_t serverPort, const std::string& name, const LockStep& how)
{
    TftpClient client;
    return client.fetch(serverPort, name, "octet", how);
}
