import { cleanup } from "@testing-library/preact";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  delete window.__VELUTONE__;
});
