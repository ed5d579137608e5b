// Russian texts. Until they are written every key shows its English text.
export default {};
