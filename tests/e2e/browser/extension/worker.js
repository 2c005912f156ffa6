// The test driver evaluates these in the service worker through the
// DevTools protocol.

// One native message; resolves with the reply and the browser's error text,
// or with timedOut when the host has not answered in time (the browser
// itself never gives up on a host).
self.callHost = (host, message, timeoutMs) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve({timedOut: true}), timeoutMs);
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      clearTimeout(timer);
      resolve({reply, error: chrome.runtime.lastError?.message});
    });
  });

// Round trips of `rounds` calls, one after another, in milliseconds.
self.timeHost = async (host, message, rounds, timeoutMs) => {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    const result = await self.callHost(host, message, timeoutMs);
    if (result.timedOut || result.error) return {error: result.error ?? 'timed out'};
    times.push(performance.now() - start);
  }
  return {times};
};
