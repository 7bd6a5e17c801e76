/*
 * Every docstring the extension hands to the interpreter, kept as inline constexpr pointers in
 * binding::docs so each including file shares one definition. The method tables and type slots
 * pick them up by name; for example, codec_methods takes kCodecEncode and config_slots takes
 * kConfig. Docs of classes and callables carry a signature line, while docs of properties, the
 * module and the exception carry none. Each signature line has to agree with the parameter names
 * and defaults that the binding code accepts; for kConfig, a static_assert in config.cpp checks
 * the core record's defaults against the pattern shown.
 */
#pragma once

// The module's docstrings. Each callable's starts with its signature line,
// "--" and a blank line, from which the interpreter takes __text_signature__
// (what inspect.signature reads); the rest becomes __doc__. Instance methods'
// signatures begin with $self.
namespace binding::docs {

// No signature line here, so the whole string is plain documentation text.
inline constexpr const char* kModule =
    "tessarline._tessarline - native bindings for high-performance Arabic tokenization";

// Documents an exception class, so there is no signature line; all of it is the exception's
// __doc__.
inline constexpr const char* kInternalFailure =
    "Raised when native code called from Python fails in a way that is not an\n"
    "ordinary error of its input (a broken invariant inside the extension).\n"
    "\n"
    "Like SystemExit, it derives from BaseException, not Exception, so that it\n"
    "normally propagates all the way up and ends the interpreter instead of\n"
    "being swallowed by a broad `except Exception`.";

// ---- SarfCodec ----------------------------------------------------------------------

inline constexpr const char* kCodec =
    "SarfCodec(morf_map, normalization=\"medium\")\n--\n\n"
    "Python wrapper for SarfCodec - the main encode/decode interface";

// The parameter name text must match kTextParam in codec.cpp, which is what keyword binding
// accepts; renaming one without the other makes inspect.signature disagree with the call.
inline constexpr const char* kCodecEncode = "encode($self, text)\n--\n\nEncode text (normalize + morpheme -> PUA)";

inline constexpr const char* kCodecDecode =
    "decode($self, text)\n--\n\nDecode text (byte decode + PUA -> morpheme + post-process)";

inline constexpr const char* kCodecNormalize = "normalize($self, text)\n--\n\nNormalize text only";

// The result is the 3-tuple that codec_roundtrip packs: the normalized text, the decoded text, and
// True or False for whether they match.
inline constexpr const char* kCodecRoundtrip = "roundtrip($self, text)\n--\n\nRoundtrip test";

// The dict that codec_stats builds has three int values, under total_morphemes, basic_pua_codes
// and supplementary_pua_codes.
inline constexpr const char* kCodecStats = "stats($self)\n--\n\nGet statistics as dict";

// Property doc, used in codec_getset for the num_morphemes getter, which has no setter, so it
// takes no signature line.
inline constexpr const char* kCodecNumMorphemes = "Get number of morphemes";

// num_threads=None matches to_thread_count: None or omitted leaves the request's thread count
// unset, and codec_batch supplies default_workers from talvik::parallel::default_worker_count(). A
// non-str item, or a str with a surrogate, fails the call before the lock is released and before
// any work starts.
inline constexpr const char* kEncodeBatch =
    "encode_batch($self, texts, num_threads=None)\n--\n\n"
    "Encode a batch of texts in parallel (releases GIL)\n"
    "\n"
    "Processes multiple texts concurrently on the thread pool, providing 3-5x\n"
    "throughput improvement on multi-core systems.\n"
    "\n"
    "Args:\n"
    "    texts: List of texts to encode\n"
    "    num_threads: Number of threads to use (default: CPU count)\n"
    "\n"
    "Returns:\n"
    "    List of encoded strings in the same order as input\n"
    "\n"
    "Example:\n"
    "    >>> encoded = codec.encode_batch(texts, num_threads=8)";

// Shares encode_batch's parameter list through kBatchParams, so the two signature lines must
// change together.
inline constexpr const char* kDecodeBatch =
    "decode_batch($self, texts, num_threads=None)\n--\n\n"
    "Decode a batch of texts in parallel (releases GIL)\n"
    "\n"
    "Processes multiple texts concurrently on the thread pool, providing 3-5x\n"
    "throughput improvement on multi-core systems.\n"
    "\n"
    "Args:\n"
    "    texts: List of encoded texts to decode\n"
    "    num_threads: Number of threads to use (default: CPU count)\n"
    "\n"
    "Returns:\n"
    "    List of decoded strings in the same order as input\n"
    "\n"
    "Example:\n"
    "    >>> decoded = codec.decode_batch(encoded, num_threads=8)";

// Each tuple is assembled by add_results in the same layout as the single-text roundtrip:
// normalized, decoded, is_consistent.
inline constexpr const char* kRoundtripBatch =
    "roundtrip_batch($self, texts, num_threads=None)\n--\n\n"
    "Roundtrip test a batch of texts in parallel (releases GIL)\n"
    "\n"
    "Args:\n"
    "    texts: List of texts to roundtrip test\n"
    "    num_threads: Number of threads to use (default: CPU count)\n"
    "\n"
    "Returns:\n"
    "    List of (normalized, decoded, is_consistent) tuples";

// ---- map files ------------------------------------------------------------------------

inline constexpr const char* kFromEncrypted =
    "from_encrypted(path, normalization=\"medium\")\n--\n\n"
    "Load codec from encrypted file (.enc or .bin)\n"
    "Auto-detects format based on magic bytes\n"
    "\n"
    "Args:\n"
    "    path: Path to encrypted morf_map file (.enc or .bin)\n"
    "    normalization: Normalization level (\"light\", \"medium\", \"aggressive\")\n"
    "\n"
    "Example:\n"
    "    >>> codec = SarfCodec.from_encrypted(\"morf_map.bin\")\n"
    "    >>> codec = SarfCodec.from_encrypted(\"morf_map.enc\", \"aggressive\")";

// No $self: from_binary and from_encrypted are registered with METH_STATIC in codec_methods, so
// they are called on the class.
inline constexpr const char* kFromBinary =
    "from_binary(path, normalization=\"medium\")\n--\n\n"
    "Load codec from binary morf_map file (.bin)\n"
    "Explicit method for binary format\n"
    "\n"
    "Args:\n"
    "    path: Path to binary morf_map file (.bin)\n"
    "    normalization: Normalization level (\"light\", \"medium\", \"aggressive\")";

// Registered without METH_STATIC, so the signature begins with $self.
inline constexpr const char* kEncryptToFile =
    "encrypt_to_file($self, path)\n--\n\n"
    "Encrypt and save morf_map to .enc file (legacy JSON format)\n"
    "Creates a .enc file that can only be read by this library\n"
    "\n"
    "Args:\n"
    "    path: Path to output .enc file";

inline constexpr const char* kEncryptToBinaryFile =
    "encrypt_to_binary_file($self, path)\n--\n\n"
    "Encrypt and save morf_map to .bin file (recommended binary format)\n"
    "Creates a .bin file with strongest IP protection\n"
    "\n"
    "Args:\n"
    "    path: Path to output .bin file";

// Module-level function doc, so the signature has no $self.
inline constexpr const char* kEncryptMorfMap =
    "encrypt_morf_map(input_json, output_enc)\n--\n\n"
    "Encrypt a morf_map JSON file to an encrypted .enc file (legacy format)\n"
    "The encrypted file can only be read by this library.\n"
    "\n"
    "Args:\n"
    "    input_json: Path to input JSON file with morpheme map\n"
    "    output_enc: Path to output .enc file\n"
    "\n"
    "Returns:\n"
    "    Number of morphemes in the map";

inline constexpr const char* kEncryptMorfMapBinary =
    "encrypt_morf_map_binary(input_json, output_bin)\n--\n\n"
    "Encrypt a morf_map JSON file to binary format (.bin)\n"
    "This is the recommended format for strongest IP protection:\n"
    "- No recognizable JSON structure\n"
    "- Raw binary data (33% smaller than base64)\n"
    "- Magic bytes \"SARF\" only identify the file type\n"
    "\n"
    "Args:\n"
    "    input_json: Path to input JSON file with morpheme map\n"
    "    output_bin: Path to output .bin file\n"
    "\n"
    "Returns:\n"
    "    Number of morphemes in the map\n"
    "\n"
    "Example:\n"
    "    >>> count = encrypt_morf_map_binary(\"morf_map.json\", \"morf_map.bin\")\n"
    "    >>> print(count)\n"
    "    1234";

inline constexpr const char* kIsBinaryMorfMap =
    "is_binary_morf_map(path)\n--\n\n"
    "Check if a file is a valid binary morf_map (.bin format)\n"
    "\n"
    "Args:\n"
    "    path: Path to the file to check\n"
    "\n"
    "Returns:\n"
    "    True if file has SARF magic bytes, False otherwise\n"
    "\n"
    "Example:\n"
    "    >>> is_binary_morf_map(\"morf_map.bin\")\n"
    "    True\n"
    "    >>> is_binary_morf_map(\"morf_map.enc\")\n"
    "    False";

inline constexpr const char* kConvertEncToBin =
    "convert_enc_to_bin(input_enc, output_bin)\n--\n\n"
    "Convert a .enc file to .bin format\n"
    "\n"
    "Args:\n"
    "    input_enc: Path to input .enc file\n"
    "    output_bin: Path to output .bin file\n"
    "\n"
    "Returns:\n"
    "    Number of morphemes in the map";

// ---- TalvikTokenizer ----------------------------------------------------------------------

inline constexpr const char* kTokenizer =
    "TalvikTokenizer(vocab=None, merges=None, morpheme_map=None)\n--\n\n"
    "Python-facing tokenizer class\n"
    "\n"
    "Byte-level BPE over morpheme-encoded text: known morphemes become their code\n"
    "characters, then the UTF-8 bytes of the whole text are merged by rank.\n"
    "\n"
    "Args:\n"
    "    vocab: dict of token text -> token id\n"
    "    merges: list of (left, right, result) byte sequences, ranked by position\n"
    "    morpheme_map: dict of morpheme -> one code character";

// The signature has no $self, unlike the tokenizer's instance methods that follow.
inline constexpr const char* kTokenizerFromPretrained =
    "from_pretrained(path)\n--\n\n"
    "Load tokenizer from directory\n"
    "\n"
    "Reads vocab.json, merges.json and morphemes.json from `path`.";

// Property doc without a signature line, like kCodecNumMorphemes.
inline constexpr const char* kTokenizerVocabSize = "Get vocabulary size";

// Ids 2 and 3 here are the same ids that decode's skip_special_tokens drops, along with 0, the
// padding id of encode_batch.
inline constexpr const char* kTokenizerEncode =
    "encode($self, text, add_special_tokens=True)\n--\n\n"
    "Encode text to token IDs\n"
    "\n"
    "With add_special_tokens, the ids are framed by 2 (begin) and 3 (end).";

// Padding example: id lists of lengths 2 and 4 become two lists of length 4, with two 0 ids
// appended to the first.
inline constexpr const char* kTokenizerEncodeBatch =
    "encode_batch($self, texts, add_special_tokens=True, padding=False)\n--\n\n"
    "Encode batch of texts\n"
    "\n"
    "With padding, shorter id lists are extended on the right with 0 up to the\n"
    "longest one's length. The texts are encoded in order on the calling thread,\n"
    "with the GIL released; tessarline.encode_corpus encodes on every core.";

// With skip_special_tokens=False, only ids without a text are dropped, so 0, 2 and 3 appear if
// they have a text.
inline constexpr const char* kTokenizerDecode =
    "decode($self, ids, skip_special_tokens=True)\n--\n\n"
    "Decode token IDs to text\n"
    "\n"
    "With skip_special_tokens, ids 0, 2 and 3 are left out; ids without a text\n"
    "are always left out.";

inline constexpr const char* kTokenizerDecodeBatch =
    "decode_batch($self, batch_ids, skip_special_tokens=True)\n--\n\n"
    "Decode batch of token IDs";

// Unlike decode, this returns the code characters that stand for morphemes as they are.
inline constexpr const char* kTokenizerTokenize =
    "tokenize($self, text)\n--\n\n"
    "Tokenize text to subwords\n"
    "\n"
    "The vocabulary texts of the ids, code characters not decoded.";

inline constexpr const char* kTokenizerSavePretrained =
    "save_pretrained($self, path, encrypt=False)\n--\n\n"
    "Save tokenizer to directory\n"
    "\n"
    "Writes vocab.json, merges.json and morphemes.json into `path`, creating it\n"
    "as needed; each file is replaced atomically. `encrypt` is accepted and\n"
    "changes nothing: the files are always plain JSON.";

// ---- NormalizationConfig ------------------------------------------------------------------

inline constexpr const char* kConfig =
    "NormalizationConfig(normalize_alef=False, normalize_taa_marbouta=False, "
    "normalize_alef_maqsura=False, strip_diacritics=False, remove_tatweel=True, "
    "normalize_digits=False)\n--\n\nPython-facing normalization config";

// ---- module functions ---------------------------------------------------------------------

inline constexpr const char* kEncode = "encode(text, morf_map)\n--\n\nEncode text with a morpheme map (v2 API)";

// Module functions carry no $self; encode and decode take the map as a second argument instead of
// using a codec instance.
inline constexpr const char* kDecode = "decode(text, morf_map)\n--\n\nDecode text with a morpheme map (v2 API)";

// level defaults to "medium", the same default that SarfCodec's normalization parameter shows.
inline constexpr const char* kNormalize = "normalize(text, level=\"medium\")\n--\n\nNormalize Arabic text";

// The signature gives ch no default, so it must be passed.
inline constexpr const char* kIsArabic = "is_arabic(ch)\n--\n\nCheck if character is Arabic";

inline constexpr const char* kIsPua = "is_pua(ch)\n--\n\nCheck if character is PUA";

inline constexpr const char* kVersionFunction = "version()\n--\n\nGet version";

inline constexpr const char* kDecodeBytes = "decode_bytes(text)\n--\n\nDecode GPT-2 style byte-encoded text";

}  // namespace binding::docs
