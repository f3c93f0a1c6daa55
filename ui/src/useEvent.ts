import { useEffect, useRef } from "preact/hooks";
import { listen, type Events } from "./api";

/** Listens to a program event while the component is mounted; `handler` is read anew each time. */
export function useEvent<K extends keyof Events>(event: K, handler: (payload: Events[K]) => void) {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | null = null;
    listen(event, (payload) => handlerRef.current(payload)).then(
      (stop) => (mounted ? (unlisten = stop) : stop()),
      () => {},
    );
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [event]);
}
