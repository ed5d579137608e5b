import { splitFileName } from './chatLogic.js';

/** A file name that, when it does not fit, is cut in the middle: its end and extension always show. */
export function FileName({ name, title }) {
  const { head, tail } = splitFileName(name);
  return (
    <span className="file-name" title={title}>
      <span className="file-name-head">{head}</span>
      <span className="file-name-tail">{tail}</span>
    </span>
  );
}
