import { Fragment } from 'react';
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
