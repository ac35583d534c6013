#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against one server.

Usage: idle_clients.py HOST PORT PATH STEP [STEP ...]

For each STEP (a cumulative count of connections, ascending) it opens
connections until that many are open, sends one GET on each new one, reads
the answer's head, and keeps the connection open without sending more. Then
it prints "open N" and waits for a line on standard input before the next
step. After the last step it prints "done", waits for one more line and
closes everything. The caller measures the server's memory at each step.
"""
import asyncio
import sys

PARALLEL = 200  # connects in flight at once; keeps the listen backlog from overflowing


async def open_one(host, port, path, held, failures):
    try:
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if length:
            await reader.readexactly(length)
        held.append((reader, writer))
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        failures.append(1)


async def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    steps = [int(s) for s in sys.argv[4:]]
    loop = asyncio.get_running_loop()
    held, failures = [], []
    gate = asyncio.Semaphore(PARALLEL)

    async def gated():
        async with gate:
            await open_one(host, port, path, held, failures)

    for target in steps:
        missing = target - len(held)
        if missing > 0:
            await asyncio.gather(*(gated() for _ in range(missing)))
        print(f"open {len(held)} failed {len(failures)}", flush=True)
        await loop.run_in_executor(None, sys.stdin.readline)
    print("done", flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)
    for _, writer in held:
        writer.close()


if __name__ == "__main__":
    asyncio.run(main())
