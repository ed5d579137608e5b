// Press handling of one chat card: a right click, or a touch or pen held for
// 500 ms, opens the chat's menu and swallows the click that follows; a mouse
// press never starts the timer. Other clicks open the chat.
import { useEffect, useRef } from 'react';

export const kLongPressMs = 500;

export function useLongPress(onMenu, onClick) {
  const timer = useRef(0);
  const used = useRef(false);
  const cancel = () => {
    clearTimeout(timer.current);
    timer.current = 0;
  };
  useEffect(() => cancel, []);
  return {
    onContextMenu(e) {
      e.preventDefault();
      cancel();
      used.current = true;
      onMenu(e.clientX, e.clientY);
    },
    onPointerDown(e) {
      used.current = false;
      if (e.pointerType === 'mouse') return;
      const { clientX: x, clientY: y } = e;
      cancel();
      timer.current = setTimeout(() => {
        timer.current = 0;
        used.current = true;
        onMenu(x, y);
      }, kLongPressMs);
    },
    onPointerUp: cancel,
    onPointerLeave: cancel,
    onPointerCancel: cancel,
    onClick(e) {
      if (used.current) {
        used.current = false;
        return;
      }
      onClick(e.currentTarget);
    },
  };
}
