import { Fragment } from 'react';
import { avatarGradient, avatarLetter } from './format.js';
import { boldPieces } from './translate.js';

/** A text with its ** stretches in bold. */
export function BoldText({ text }) {
  return (
    <>
      {boldPieces(text).map((piece, i) =>
        piece.bold ? <b key={i}>{piece.text}</b> : <Fragment key={i}>{piece.text}</Fragment>)}
    </>
  );
}

/** A round badge with the label's letter on the id's gradient; an optional online dot. */
export function Avatar({ id, label, size = 40, online }) {
  const [from, to] = avatarGradient(id);
  const style = {
    width: size,
    height: size,
    fontSize: 0.42 * size,
    background: `linear-gradient(135deg, ${from}, ${to})`,
  };
  return (
    <div className="avatar" style={style}>
      {avatarLetter(label)}
      {online === true || online === false ? <span className={online ? 'avatar-dot on' : 'avatar-dot'} /> : null}
    </div>
  );
}
