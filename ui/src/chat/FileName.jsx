import { shownFileName, splitFileName } from './chatLogic.js';

/**
 * A file name that, when it does not fit, is cut in the middle: its end and
 * extension always show. Shown as shownFileName gives it: without controls,
 * with the extension of the saved file (`path`) when there is one; `titled`
 * adds it as the tooltip.
 */
export function FileName({ name, path, titled = false }) {
  const shown = shownFileName(name, path);
  const { head, tail } = splitFileName(shown);
  return (
    <span className="file-name" title={titled ? shown : undefined}>
      <span className="file-name-head">{head}</span>
      <span className="file-name-tail">{tail}</span>
    </span>
  );
}
