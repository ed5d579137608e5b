// Pop-ups close on the Escape key anywhere in the window, while they are open.
import { useEffect } from 'react';

export function useEscapeKey(onEscape) {
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') onEscape();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onEscape]);
}
