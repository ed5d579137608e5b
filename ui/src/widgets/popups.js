// Where the pop-up menus open: at the pointer, kept inside the window.

export const kMenuWidth = 236;
export const kMenuHeight = 230;
export const kMenuMargin = 8;
export const kMemberMenuHeight = 220;

/** Where a chat's menu (or another menu as wide, `menuHeight` tall) opens for a request at x, y in a window of the given size. */
export function menuPosition(x, y, width, height, menuHeight = kMenuHeight) {
  return {
    left: Math.max(kMenuMargin, Math.min(x, width - kMenuWidth)),
    top: Math.max(kMenuMargin, Math.min(y + 6, height - menuHeight)),
  };
}

export function memberMenuPosition(x, y, width, height) {
  return menuPosition(x, y, width, height, kMemberMenuHeight);
}
