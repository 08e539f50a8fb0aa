// docs/openapi.yaml checked by an OpenAPI validator (swagger-parser, which
// scripts/test installs into build/npm): the document's structure, every
// $ref resolved, the schemas valid. Usage: node openapi_validate.js FILE
const SwaggerParser = require('@apidevtools/swagger-parser');

SwaggerParser.validate(process.argv[2]).then(
    (api) => console.log(`${process.argv[2]}: valid OpenAPI ${api.openapi}`),
    (error) => {
      console.error(`${process.argv[2]}: ${error.message}`);
      process.exit(1);
    });
